#pragma once
// Shared fixture of the update tests: the library's fixture (own bundle, fresh main loop, captured
// log) plus the library's real strings table in the bundle, a wall clock the test moves, and
// recorders for alerts, opened links and the process exit.
#include <functional>
#include <string>
#include <vector>

#include "sdk/update/update_services.h"
#include "tests/sdk/sdk_test_support.h"

namespace updatetest {

struct ShownAlert {
    sdk::RVZAlert alert;
    std::function<void(int)> dismissed;
};

class UpdateTest : public sdktest::SdkTest {
  protected:
    void SetUp() override {
        SdkTest::SetUp();
        addResource("DodaruVARResources.bundle/en.lproj/DodaruVAR.strings",
                    testsupport::readFile(testsupport::sourceDir() /
                                          "sdk/core/resources/en.lproj/DodaruVAR.strings"));
        sdk::rvz_setApplicationStateSource(nullptr);
    }
    void TearDown() override {
        sdk::rvz_setApplicationStateSource(nullptr);
        SdkTest::TearDown();
    }

    sdk::RVZAlertPresenter alertRecorder() {
        return [this](const sdk::RVZAlert& a, std::function<void(int)> d) {
            alerts_.push_back({a, std::move(d)});
        };
    }
    sdk::RVZURLOpener openerRecorder() {
        return [this](const std::string& url) {
            opened_.push_back(url);
            return openResult_;
        };
    }
    sdk::RVZWallClock clock() {
        return [this] { return now_; };
    }
    // Runs the main loop until `pred` holds (30 s at most).
    bool runUntil(const std::function<bool()>& pred) {
        return platform::MainLoop::main().runUntil(pred, platform::secondsToNanos(30));
    }

    double now_ = 1.7e9;
    std::vector<ShownAlert> alerts_;
    std::vector<std::string> opened_;
    bool openResult_ = true;
};

}  // namespace updatetest
