// The library's logger: levels, the lazy message, the handler and the default line.
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using sdk::RVZSdkLogger;

// Logs from a member function, a lambda written in it and a template, as library code does.
template <class T>
struct RVZProbe {
    unsigned line = 0;
    void report(long code, const std::optional<std::string>& text) {
        line = __LINE__ + 1;
        RVZ_LOG_ERROR("ERROR: code %ld %s", code, text.value_or("").c_str());
    }
    unsigned fromLambda() {
        unsigned at = 0;
        [&] {
            at = __LINE__ + 1;
            RVZ_LOG_ERROR("ERROR: from a lambda");
        }();
        return at;
    }
};

class LoggerTest : public SdkTest {};

TEST_F(LoggerTest, TheDefaultHandlerPrintsAndBuildsOnlyMessagesAtOrBelowTheLevel) {
    struct Case {
        unsigned current;
        unsigned message;
        bool printed;
    } cases[] = {
        {2, 1, true}, {2, 2, true}, {2, 3, false}, {2, 4, false}, {0, 1, false},
        {4, 4, true}, {4, 1, true}, {3, 3, true},  {3, 4, false}, {1, 2, false},
    };
    for (const auto& c : cases) {
        RVZSdkLogger::setCurrentLogLevel(c.current);
        capture_->clear();
        int built = 0;
        RVZSdkLogger::logMessage(
            [&] {
                ++built;
                return std::string("WARNING: hello");
            },
            c.message, "file.cpp", "-[RVZThing doIt]", 42);
        EXPECT_EQ(built, c.printed ? 1 : 0) << c.current << " / " << c.message;
        EXPECT_EQ(capture_->lines().size(), c.printed ? 1u : 0u) << c.current << " / " << c.message;
    }
}

TEST_F(LoggerTest, TheDefaultLineNamesFunctionAndLineButNotTheFile) {
    RVZSdkLogger::logMessage([] { return std::string("ERROR: broken"); }, 1, "/src/x.cpp", "-[RVZThing doIt]",
                             42);
    ASSERT_EQ(capture_->lines().size(), 1u);
    EXPECT_EQ(capture_->lines()[0], "[DodaruVAR] -[RVZThing doIt]/42 ERROR: broken");
}

TEST_F(LoggerTest, FunctionsAreNamedAsAPersonReadsThem) {
    // Before, the whole signature was printed: "[DodaruVAR] void sdktest::{anonymous}::RVZProbe<T>::report(long
    // int, const std::optional<std::__cxx11::basic_string<char> >&) [with T = int]/33 ERROR: ...".
    RVZProbe<int> probe;
    probe.report(7, std::string("x"));
    const unsigned lambdaLine = probe.fromLambda();
    ASSERT_EQ(capture_->lines().size(), 2u);
    EXPECT_EQ(capture_->lines()[0], "[DodaruVAR] RVZProbe::report/" + std::to_string(probe.line) + " ERROR: code 7 x");
    EXPECT_EQ(capture_->lines()[1], "[DodaruVAR] RVZProbe::fromLambda/" + std::to_string(lambdaLine) +
                                        " ERROR: from a lambda");
    // A handler of the application's own gets the same name.
    std::string function;
    RVZSdkLogger::setLogHandler([&](const sdk::RVZSdkMessage&, unsigned, const char*, const char* f, unsigned) {
        function = f;
    });
    probe.report(1, std::nullopt);
    EXPECT_EQ(function, "RVZProbe::report");

    struct Case {
        const char* pretty;
        const char* readable;
    } cases[] = {
        {"void sdk::RVZSender::handleResponseWithStatusCode(long int, const std::optional<std::__cxx11::basic_string<"
         "char> >&, const std::optional<std::__cxx11::basic_string<char> >&, const std::optional<platform::Error>&)",
         "RVZSender::handleResponseWithStatusCode"},
        {"sdk::RVZSender::sendUsingURLSessionWithRequest(const platform::HttpRequest&, const string&)::<lambda(const "
         "platform::HttpResult&)>",
         "RVZSender::sendUsingURLSessionWithRequest"},
        {"auto sdk::RVZSender::sendUsingURLSessionWithRequest(const platform::HttpRequest &, const std::string "
         "&)::(anonymous class)::operator()(const platform::HttpResult &) const",
         "RVZSender::sendUsingURLSessionWithRequest"},
        {"static std::shared_ptr<sdk::RVZSender> sdk::RVZSender::create(std::shared_ptr<sdk::RVZPersistence>, "
         "std::string)",
         "RVZSender::create"},
        {"sdk::RVZPersistence::RVZPersistence()", "RVZPersistence::RVZPersistence"},
        {"sdk::RVZChannel::~RVZChannel()", "RVZChannel::~RVZChannel"},
        {"std::string sdk::rvz_formatUtcTimestamp(double)", "rvz_formatUtcTimestamp"},
        {"void sdk::{anonymous}::writeLog(const char*)", "writeLog"},
        {"void {anonymous}::Helper::run() const", "Helper::run"},
        {"const char* sdk::RVZCrashManager::name() const", "RVZCrashManager::name"},
        {"bool sdk::Box<T>::put(T) [with T = std::map<int, int>]", "Box::put"},
        {"bool sdk::RVZVersion::operator<(const sdk::RVZVersion&) const", "RVZVersion::operator<"},
        {"void sdk::RVZTask::operator()()", "RVZTask::operator()"},
        {"main", "main"},
    };
    for (const auto& c : cases) EXPECT_EQ(sdk::rvzReadableFunctionName(c.pretty), c.readable) << c.pretty;
}

TEST_F(LoggerTest, TheMacroFormatsOnlyWhenAsked) {
    int calls = 0;
    auto expensive = [&] {
        ++calls;
        return 7;
    };
    RVZ_LOG_INFO("INFO: value %d", expensive());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture_->lines().empty());
    RVZ_LOG_WARNING("WARNING: value %d", expensive());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(logged("WARNING: value 7"));
}

TEST_F(LoggerTest, AnEmptyHandlerSilencesEverythingAndACustomOneSeesAllLevels) {
    RVZSdkLogger::setLogHandler(nullptr);
    bool built = false;
    RVZSdkLogger::logMessage(
        [&] {
            built = true;
            return std::string("x");
        },
        1, "f", "g", 1);
    EXPECT_FALSE(built);
    EXPECT_TRUE(capture_->lines().empty());

    std::vector<unsigned> levels;
    RVZSdkLogger::setLogHandler([&](const sdk::RVZSdkMessage&, unsigned level, const char*, const char*,
                                    unsigned) { levels.push_back(level); });
    RVZ_LOG_INFO("INFO: a");
    RVZ_LOG_VERBOSE("VERBOSE: b");
    EXPECT_EQ(levels, (std::vector<unsigned>{3, 4}));
}

}  // namespace
}  // namespace sdktest
