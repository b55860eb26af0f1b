// Reports decode on any thread, several at once (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crashcore/crash_report.h"
#include "tests/crashcore/pb_writer.h"

TEST(CrashReportConcurrency, ReportsDecodeConcurrently) {
    const std::string good = crashtest::withHeader(crashtest::makeReportBody(4, 10, 20));
    // Only the version byte differs from the good report, so the refusal comes from the header and
    // not from the body.
    const std::string bad = crashtest::withHeader(crashtest::makeReportBody(4, 10, 20), 3);
    std::vector<std::thread> threads;
    // Each thread counts in its own int, so the slots need no lock, and join() makes them visible
    // to the checks below.
    std::vector<int> decoded(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                platform::Error error;
                auto report = RCCrashReport::initWithData(t % 2 ? bad : good, &error);
                // At most one of the two conditions can hold per round, so 50 means that each
                // round ended as expected.
                if (report && report->threads().size() == 4 && report->images().size() == 20) decoded[t]++;
                if (!report && error.text == "Could not decode unsupported crash report version: 3")
                    decoded[t]++;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(decoded[t], 50) << t;
}
