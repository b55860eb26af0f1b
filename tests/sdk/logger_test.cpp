// The library's logger: levels, the lazy message, the handler and the default line.
#include "sdk_test_support.h"

namespace sdktest {
namespace {

using sdk::RVZSdkLogger;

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
