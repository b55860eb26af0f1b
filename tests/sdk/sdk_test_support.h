#pragma once
// Shared fixture of the library's tests: a bundle of our own (Info.plist and resources in a temp
// folder, named by $DUDIR_BUNDLE), a fresh main loop bound to the test thread, the library's
// once-values forgotten, every log line captured and the log level back at its default.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/log.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/main_loop.h"
#include "platform/system/system_info.h"
#include "sdk/core/helper.h"
#include "sdk/core/keychain_utils.h"
#include "sdk/core/logger.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/test_support.h"

namespace sdktest {

namespace fs = std::filesystem;

class SdkTest : public testing::Test {
  protected:
    void SetUp() override {
        bundle_ = testsupport::tempDir() / "Test.app";
        fs::create_directories(bundle_);
        info_ = platform::ValueMap{{"CFBundleIdentifier", platform::Value("org.example.tuner")},
                                   {"CFBundleVersion", platform::Value("57")},
                                   {"CFBundleShortVersionString", platform::Value("2.1")}};
        writeInfo();
        setenv("DUDIR_BUNDLE", bundle_.c_str(), 1);
        // The library's own default service address is under test here.
        unsetenv("DUDIR_SERVICE_URL");
        platform::Bundle::resetMainForTesting();
        platform::setLocalizationTableForTesting(std::nullopt);
        platform::setPreferredLanguageForTesting(std::string("en"));
        platform::setFoundationVersionNumberForTesting(std::nullopt);
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().bindToCurrentThread();
        sdk::RVZKeychainUtils::setKeychainForTesting(nullptr);
        sdk::rvz_setExecutablePathForTesting(std::nullopt);
        sdk::rvz_resetForTesting();
        sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelWarning);
        sdk::RVZSdkLogger::setLogHandler(sdk::RVZSdkLogger::defaultLogHandler());
        capture_ = std::make_unique<platform::LogCapture>();
    }

    void TearDown() override {
        sdk::rvz_resetForTesting();
        platform::MainLoop::main().resetForTesting();
        capture_.reset();
        sdk::RVZSdkLogger::setCurrentLogLevel(sdk::RVZSdkLogLevelWarning);
        unsetenv("DUDIR_BUNDLE");
        platform::Bundle::resetMainForTesting();
    }

    // Changes Info.plist (a null value removes the key) and reloads the bundle.
    void setInfo(const std::string& key, const platform::Value& value) {
        if (value.isNull())
            info_.erase(key);
        else
            info_[key] = value;
        writeInfo();
        platform::Bundle::resetMainForTesting();
    }

    void addResource(const std::string& relative, const std::string& bytes = "x") {
        fs::path p = bundle_ / relative;
        fs::create_directories(p.parent_path());
        testsupport::writeFile(p, bytes);
        platform::Bundle::resetMainForTesting();
    }

    bool logged(const std::string& fragment) const { return capture_->contains(fragment); }
    std::size_t loggedCount(const std::string& fragment) const { return capture_->count(fragment); }

    fs::path bundle_;
    platform::ValueMap info_;
    std::unique_ptr<platform::LogCapture> capture_;

  private:
    void writeInfo() { ASSERT_TRUE(platform::plistWrite(bundle_ / "Info.plist", platform::Value(info_))); }
};

// A service's gzip answer: `text` compressed by the gzip program, with its header.
inline testhttp::Reply gzipReply(int status, const std::string& text) {
    const fs::path plain = testsupport::tempDir() / "answer";
    testsupport::writeFile(plain, text);
    std::string zipped;
    EXPECT_EQ(testsupport::runCommand("gzip -c '" + plain.string() + "'", &zipped), 0);
    testhttp::Reply r = testhttp::Reply::withStatus(status, zipped);
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
}

// The process's resident memory in KiB: now, and the peak since the last resetPeakMemory().
inline long residentKiB(const char* field = "VmRSS:") {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) value = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return value;
}
inline long peakResidentKiB() {
    return residentKiB("VmHWM:");
}
// Makes the peak start again from the memory now in use; false when the system does not allow it.
inline bool resetPeakMemory() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace sdktest
