// Machine and process facts beside what uname and the shell say, locale names, and opening links
// with an opener program that records what it was given.
#include "platform/system/system_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/runloop/main_loop.h"
#include "tests/support/test_support.h"

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(SystemInfo, FactsMatchUname) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand("uname -m", &out), 0);
    EXPECT_EQ(platform::hardwareModel(), trimmed(out));
    ASSERT_EQ(testsupport::runCommand("uname -r", &out), 0);
    EXPECT_EQ(platform::systemVersion(), trimmed(out));
    ASSERT_EQ(testsupport::runCommand("uname -v", &out), 0);
    EXPECT_EQ(platform::systemBuild(), trimmed(out));
    EXPECT_EQ(platform::systemName(), "Linux");
    EXPECT_EQ(platform::debuggerAttached(), false);
}

// The distribution as the shell's own reading of os-release names it, and the forms such files take.
TEST(SystemInfo, DistributionNameFromOsRelease) {
    std::string out;
    if (testsupport::runCommand(
            "sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$PRETTY_NAME\"'",
            &out) == 0 &&
        !out.empty()) {
        EXPECT_EQ(platform::distributionName(), out);
    }
    struct Case {
        const char* text;
        std::optional<std::string> name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"# a comment\nNAME=Fedora\nVERSION='39 (Workstation)'\n", "Fedora 39 (Workstation)"},
        {"NAME=Arch\r\n", "Arch"},
        {"PRETTY_NAME=\"A \\\"quoted\\\" name\"", "A \"quoted\" name"},
        {"ID=debian\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::distributionNameFromOsRelease(c.text), c.name) << c.text;
}

TEST(SystemInfo, LocaleIdentifierFromTheEnvironment) {
    struct Case {
        const char* lcAll;
        const char* lang;
        const char* expected;
    } cases[] = {
        {nullptr, "de_DE.UTF-8", "de_DE"}, {nullptr, "C", "en_US"},           {nullptr, nullptr, "en_US"},
        {"fr_CA.UTF-8", "de_DE", "fr_CA"}, {nullptr, "sr_RS@latin", "sr_RS"}, {"POSIX", "de_DE", "en_US"},
    };
    const char* saved[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> old;
    for (const char* n : saved)
        old.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
    unsetenv("LC_MESSAGES");
    for (const auto& c : cases) {
        if (c.lcAll)
            setenv("LC_ALL", c.lcAll, 1);
        else
            unsetenv("LC_ALL");
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(platform::localeIdentifier(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (old[i])
            setenv(saved[i], old[i]->c_str(), 1);
        else
            unsetenv(saved[i]);
    }
}

TEST(SystemInfo, OpenURLHandsTheLinkOverAsOneArgumentNeverToAShell) {
    auto dir = testsupport::tempDir();
    auto opener = dir / "opener";
    auto record = dir / "record";
    testsupport::writeFile(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + "'\n");
    ::chmod(opener.c_str(), 0755);
    platform::setURLOpenerForTesting(opener.string());
    const std::string link =
        "mailto:help@example.org?subject=Hi there; touch '" + (dir / "pwned").string() + "'";
    EXPECT_TRUE(platform::openURL(link));
    ASSERT_TRUE(testsupport::waitForFile(record));
    EXPECT_EQ(testsupport::readFile(record), "1|" + link);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    platform::setURLOpenerForTesting(std::nullopt);
}

// The call returns as soon as the opener is started: the main loop goes on while the opener takes
// its time (these openers end only once the test, on the main thread, lets them). An opener that
// fails tells the main loop, once; one that succeeds, or fails only after the settle time (its
// handler, long after the link was handed over), tells nothing.
TEST(SystemInfo, OpenURLNeverWaitsAndAFailureComesBackToTheMainLoop) {
    auto& loop = platform::MainLoop::main();
    loop.resetForTesting();
    loop.bindToCurrentThread();
    struct Case {
        const char* what;
        const char* body;  // after waiting for the go file
        bool failure;
        double quiet;  // how long nothing more may come after it ended
    } cases[] = {
        {"opens", "exit 0", false, 0.5},
        {"fails", "exit 3", true, 0.2},
        {"fails after the settle time", "sleep 3.3; exit 1", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dir = testsupport::tempDir();
        auto opener = dir / "opener", go = dir / "go", ended = dir / "ended";
        testsupport::writeFile(opener, "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                                           "' ]; do sleep 0.02; done\n" + "echo 1 > '" + ended.string() +
                                           "'\n" + c.body + "\n");
        ::chmod(opener.c_str(), 0755);
        platform::setURLOpenerForTesting(opener.string());
        int failures = 0;
        bool onMain = true;
        EXPECT_TRUE(platform::openURL("https://example.org/", [&] {
            ++failures;
            onMain = onMain && loop.isMainThread();
        }));
        // The opener is still waiting: the loop turns and its timers fire meanwhile.
        int ticks = 0;
        auto timer = loop.scheduleTimerSeconds(0.001, true, [&](platform::Timer&) { ++ticks; });
        EXPECT_TRUE(loop.runUntil([&] { return ticks >= 5; }, platform::secondsToNanos(60)));
        timer->invalidate();
        EXPECT_FALSE(std::filesystem::exists(ended));
        testsupport::writeFile(go, "go");
        ASSERT_TRUE(testsupport::waitForFile(ended));
        if (c.failure) {
            EXPECT_TRUE(loop.runUntil([&] { return failures > 0; }, platform::secondsToNanos(60)));
        }
        loop.runUntil([] { return false; }, platform::secondsToNanos(c.quiet));
        EXPECT_EQ(failures, c.failure ? 1 : 0);
        EXPECT_TRUE(onMain);
    }
    // Nothing to start: false at once, and nothing later.
    int failures = 0;
    platform::setURLOpenerForTesting((testsupport::tempDir() / "missing-program").string());
    EXPECT_FALSE(platform::openURL("https://example.org/", [&] { ++failures; }));
    EXPECT_FALSE(platform::openURL("", [&] { ++failures; }));
    loop.runUntil([] { return false; }, platform::secondsToNanos(0.2));
    EXPECT_EQ(failures, 0);
    platform::setURLOpenerForTesting(std::nullopt);
    loop.resetForTesting();
}

// A handler started by the opener may stay in the foreground until the user closes it; opening
// counts as done once it runs, and the caller gets control back while it goes on.
TEST(SystemInfo, OpenURLDoesNotWaitForAHandlerThatStaysOpen) {
    auto dir = testsupport::tempDir();
    auto opener = dir / "opener";
    auto pidFile = dir / "pid";
    testsupport::writeFile(opener, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 60\n");
    ::chmod(opener.c_str(), 0755);
    platform::setURLOpenerForTesting(opener.string());
    EXPECT_TRUE(platform::openURL("https://example.org/"));
    platform::setURLOpenerForTesting(std::nullopt);
    ASSERT_TRUE(testsupport::waitForFile(pidFile));
    const pid_t pid = std::stoi(testsupport::readFile(pidFile));
    EXPECT_EQ(::kill(pid, 0), 0) << "the handler still runs after the call returned";
    ::kill(pid, SIGTERM);
}

TEST(SystemInfo, FoundationVersionIsOfTheIOS8EraUnlessSet) {
    EXPECT_GT(platform::foundationVersionNumber(), 1047.25);
    EXPECT_LE(platform::foundationVersionNumber(), 1299.0);
    platform::setFoundationVersionNumberForTesting(900.0);
    EXPECT_EQ(platform::foundationVersionNumber(), 900.0);
    platform::setFoundationVersionNumberForTesting(std::nullopt);
}

}  // namespace
