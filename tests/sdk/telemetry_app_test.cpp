// Usage telemetry of the built application as the service sees it: the application runs headless
// with DUDIR_TELEMETRY_URL pointing at the local HTTP service, whose received bodies are gunzipped
// and read line by line.
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/httpservice/test_http_service.h"
#include "tests/support/app_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testhttp::Reply;

constexpr const char* kAccepted = R"({"itemsReceived":1,"itemsAccepted":1,"errors":[]})";
constexpr const char* kIKey = "3f8a1c7e-2b9d-40e6-a5c1-f7d2b8e4a093";

class TelemetryAppTest : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        AppRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        DUDIR_NEED_PROGRAMS("sox");
        service_.setDefaultReply(Reply::withStatus(200, kAccepted));
        home_ = dir_ / "home";
        input_ = recording("quiet", {"2 sine 440 vol 0.01"});
    }
    std::string command(const std::string& args) const {
        return "cd '" + dir_.string() + "' && DUDIR_HOME='" + home_.string() + "' DUDIR_TELEMETRY_URL='" +
               service_.baseURL() + "' '" + app_.string() + "' --headless --device iphone --input '" +
               input_.string() + "' " + args + " >>'" + log_.string() + "' 2>&1";
    }
    // A real-time run of `seconds`.
    int runFor(int seconds) { return testsupport::runCommand(command("--run " + std::to_string(seconds))); }
    // A scripted run (virtual time: the script's waits take no real time).
    int runScript(const std::string& script) { return testsupport::runCommand(command("--script '" + script + "'")); }

    fs::path telemetryDir() const {
        return home_ / "Library" / "Application Support" / "net.redodoviz.DodaruVAR" / "Telemetry";
    }
    std::vector<fs::path> batchFiles() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(telemetryDir(), ec))
            if (e.path().filename().string()[0] != '.' && fs::file_size(e.path()) > 0) out.push_back(e.path());
        return out;
    }
    // Every line of a batch, checked for the envelope's keys.
    static std::vector<Json> envelopes(const std::string& text) {
        std::vector<Json> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            Json j = Json::parse(text.substr(start, nl - start), nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << text;
            if (j.is_discarded()) continue;
            for (const char* key : {"ver", "name", "time", "iKey", "tags", "data"}) EXPECT_TRUE(j.contains(key)) << key;
            out.push_back(j);
        }
        EXPECT_EQ(start, text.size()) << "a batch ends with a line feed";
        return out;
    }
    // The lines of the requests from the `from`th on.
    std::vector<Json> received(std::size_t from = 0) const {
        std::vector<Json> out;
        auto requests = service_.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            const auto& r = requests[i];
            EXPECT_EQ(r.target, "/v2/track");
            auto body = testhttp::gunzip(r.body);
            EXPECT_TRUE(body.has_value());
            for (auto& j : envelopes(body.value_or(""))) out.push_back(j);
        }
        return out;
    }
    std::vector<Json> onDisk() const {
        std::vector<Json> out;
        for (const auto& f : batchFiles())
            for (auto& j : envelopes(testsupport::readFile(f))) out.push_back(j);
        return out;
    }
    // Session id -> its session-start envelope.
    static std::map<std::string, Json> sessions(const std::vector<Json>& lines) {
        std::map<std::string, Json> out;
        for (const auto& j : lines) {
            if (j["name"] != "Dizovarez.Telemetry.SessionState") continue;
            EXPECT_EQ(j["iKey"], kIKey);
            EXPECT_EQ(j["data"]["baseData"]["state"], 0);
            out[j["tags"]["rv.session.id"].get<std::string>()] = j;
        }
        return out;
    }

    testhttp::TestHttpService service_;
    fs::path home_, input_;
};

TEST_F(TelemetryAppTest, SessionStartArrivesWithTheBatchTimer) {
    // The application runs far longer than the batch interval; the batch must come while it runs.
    const fs::path pidFile = dir_ / "pid";
    ASSERT_EQ(testsupport::runCommand("( " + command("--run 120") + " ) & echo $! > '" + pidFile.string() + "'"), 0);
    const pid_t pid = static_cast<pid_t>(std::stol(testsupport::readFile(pidFile)));
    const bool arrived = service_.waitForRequests(1, std::chrono::seconds(40));
    const bool stillRunning = ::kill(pid, 0) == 0;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    ASSERT_TRUE(arrived) << testsupport::readFile(log_);
    EXPECT_TRUE(stillRunning);
    auto s = sessions(received());
    ASSERT_EQ(s.size(), 1u);
    const Json& tags = s.begin()->second["tags"];
    EXPECT_EQ(tags["rv.session.isFirst"], "true");
    EXPECT_EQ(tags["rv.session.isNew"], "true");
    EXPECT_EQ(tags["rv.user.id"], tags["rv.device.id"]);
    EXPECT_EQ(tags["rv.device.oemName"], "Apple");
    const auto r = service_.requests()[0];
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.header("Content-Type"), "application/x-json-stream");

    // The system's gzip and jq read what arrived: every line an envelope with its six keys.
    DUDIR_NEED_PROGRAMS("jq");
    const fs::path body = dir_ / "body.gz";
    testsupport::writeFile(body, r.body);
    std::string out;
    ASSERT_EQ(testsupport::runCommand("gzip -dc '" + body.string() +
                                          "' | jq -ce '[\"ver\",\"name\",\"time\",\"iKey\",\"tags\",\"data\"] - keys "
                                          "== [] and .data.baseType == \"SessionStateData\"'",
                                      &out),
              0);
    EXPECT_EQ(out, "true\n");
}

TEST_F(TelemetryAppTest, ComingBackAfterMoreThanTwentySecondsStartsANewSession) {
    struct Case {
        int away;
        std::size_t sessions;
    };
    for (const Case c : {Case{21, 2}, Case{5, 1}}) {
        SCOPED_TRACE("away " + std::to_string(c.away) + " s");
        fs::remove_all(home_);
        const std::size_t before = service_.requestCount();
        ASSERT_EQ(runScript("wait 1; background; wait " + std::to_string(c.away) + "; foreground; wait 1"), 0)
            << testsupport::readFile(log_);
        // What this run stored or sent: its session starts.
        std::vector<Json> lines = onDisk();
        auto sent = received(before);
        lines.insert(lines.end(), sent.begin(), sent.end());
        auto s = sessions(lines);
        ASSERT_EQ(s.size(), c.sessions);
        std::size_t first = 0;
        for (const auto& [id, j] : s) {
            EXPECT_EQ(j["tags"]["rv.session.isNew"], "true");
            if (j["tags"]["rv.session.isFirst"] == "true") ++first;
        }
        EXPECT_EQ(first, 1u);
    }
}

TEST_F(TelemetryAppTest, RefusedBatchStaysOnDiskAndGoesOutAtTheNextStart) {
    // The service is busy. A first run ends in order: its session start is stored.
    service_.setDefaultReply(Reply::withStatus(503, "busy"));
    ASSERT_EQ(runFor(1), 0) << testsupport::readFile(log_);
    ASSERT_EQ(sessions(onDisk()).size(), 1u);
    EXPECT_EQ(service_.requestCount(), 0u);  // an ending application starts no upload
    // The next start offers it; refused, it stays.
    ASSERT_EQ(runFor(3), 0) << testsupport::readFile(log_);
    ASSERT_GE(service_.requestCount(), 1u);
    auto refused = sessions(received());
    ASSERT_FALSE(refused.empty());
    std::set<std::string> kept;
    for (const auto& [id, j] : sessions(onDisk())) kept.insert(id);
    for (const auto& [id, j] : refused) EXPECT_TRUE(kept.count(id)) << id << " was refused but is gone";

    // Once the service takes it, the next start sends it and it leaves the disk.
    service_.setDefaultReply(Reply::withStatus(200, kAccepted));
    const std::size_t before = service_.requestCount();
    ASSERT_EQ(runFor(3), 0) << testsupport::readFile(log_);
    ASSERT_GT(service_.requestCount(), before);
    auto delivered = sessions(received(before));
    for (const auto& [id, j] : refused) EXPECT_TRUE(delivered.count(id)) << id << " was not sent again";
    for (const auto& [id, j] : sessions(onDisk())) EXPECT_FALSE(refused.count(id)) << id << " is still on disk";
}

// A redirect answer is no delivery, and the application follows none: a 302 would have turned the
// upload into a bodiless GET that counts as sent, a 307 would have posted the batch wherever the
// answer points. The batch stays on disk, the log names the address, nothing reaches that address,
// and a later start delivers it once.
TEST_F(TelemetryAppTest, ARedirectedBatchStaysOnDiskAndNothingGoesWhereItPoints) {
    const std::string moved = service_.baseURL() + "moved/v2/track";
    for (int i = 0; i < 40; ++i) service_.script("/moved/v2/track", Reply::withStatus(200, kAccepted));
    for (int status : {302, 307}) {
        SCOPED_TRACE(status);
        fs::remove_all(home_);
        const std::size_t start = service_.requestCount();
        service_.setDefaultReply(Reply::redirect(moved, status));
        ASSERT_EQ(runFor(1), 0) << testsupport::readFile(log_);  // stores its session start
        ASSERT_EQ(runFor(3), 0) << testsupport::readFile(log_);  // offers it
        ASSERT_GT(service_.requestCount(), start);
        auto redirected = sessions(received(start));
        ASSERT_FALSE(redirected.empty());
        std::set<std::string> kept;
        for (const auto& [id, j] : sessions(onDisk())) kept.insert(id);
        for (const auto& [id, j] : redirected)
            EXPECT_TRUE(kept.count(id)) << id << " was redirected but is gone";
        EXPECT_NE(testsupport::readFile(log_).find("(a redirect to " + moved + ", not followed)"),
                  std::string::npos);

        service_.setDefaultReply(Reply::withStatus(200, kAccepted));
        const std::size_t before = service_.requestCount();
        ASSERT_EQ(runFor(3), 0) << testsupport::readFile(log_);
        std::map<std::string, int> deliveries;
        for (const auto& j : received(before))
            if (j["name"] == "Dizovarez.Telemetry.SessionState")
                ++deliveries[j["tags"]["rv.session.id"].get<std::string>()];
        for (const auto& [id, j] : redirected) EXPECT_EQ(deliveries[id], 1) << id;
        for (const auto& [id, j] : sessions(onDisk()))
            EXPECT_FALSE(redirected.count(id)) << id << " is still on disk";
    }
}

}  // namespace
