// The built application and the crash reports a previous run left in its Caches folder: at the
// start the crash manager finds them and, with the status the application sets (send without
// asking), sends them to the service named by DUDIR_SERVICE_URL (here our test service on
// 127.0.0.1) without an alert. What the service answers decides whether a report stays.
// A crash of the running application leaves a pending report that the next start stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "crashcore/crash_report.h"
#include "platform/foundation/plist.h"
#include "tests/crashcore/pb_writer.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/app_run.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using testhttp::Reply;

constexpr const char* kCrashesPath = "/api/2/apps/3f8a1c7e2b9d40e6a5c1f7d2b8e4a093/crashes";

int taskCount(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// True once the process handles SIGSEGV (crash capture is on).
bool catchesSegv(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return mask & (1ull << (SIGSEGV - 1));
    }
    return false;
}

class CrashReportsApp : public testsupport::AppRunTest {
  protected:
    // One headless run of a few real seconds (a script would run on a virtual clock, and the
    // upload needs real time) against the service.
    void run(const fs::path& home) {
        const std::string cmd = "cd '" + dir_.string() + "' && DUDIR_HOME='" + home.string() +
                                "' DUDIR_SERVICE_URL='" + service_.baseURL() + "' '" + app_.string() +
                                "' --headless --device iphone --input '" + wav_.string() + "' --run 4 >>'" +
                                log_.string() + "' 2>&1";
        ASSERT_EQ(testsupport::runCommand(cmd), 0) << testsupport::readFile(log_);
    }
    std::string xmlOf(const testhttp::RecordedRequest& request) {
        auto parts = testhttp::splitMultipart(request.body, "----FOO");
        EXPECT_TRUE(parts && parts->size() == 4u) << request.body;
        return parts && parts->size() == 4u ? (*parts)[3].value : std::string();
    }
    // Starts the application (against the service), kills it with SIGSEGV once it catches
    // SIGSEGV and tells how many threads it had at that moment.
    void killWhenCapturing(const fs::path& home, const fs::path& wav, int* threadsAtKill) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("DUDIR_HOME", home.c_str(), 1);
            setenv("DUDIR_SERVICE_URL", service_.baseURL().c_str(), 1);
            const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execl(app_.c_str(), app_.c_str(), "--headless", "--device", "iphone", "--input", wav.c_str(), "--run",
                  "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        bool capturing = false;
        for (int i = 0; i < 600 && !(capturing = catchesSegv(pid)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The threads of the moment: counted until two looks a moment apart agree.
        int threads = taskCount(pid);
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int again = taskCount(pid);
            if (again == threads) break;
            threads = again;
        }
        // Stopped while it is counted and sent the signal, so no thread starts or ends in between
        // (a transfer of the library may start one at any moment).
        int status = 0;
        if (kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status))
            threads = taskCount(pid);
        kill(pid, SIGSEGV);
        kill(pid, SIGCONT);
        waitpid(pid, &status, 0);
        *threadsAtKill = threads;
        ASSERT_TRUE(capturing) << testsupport::readFile(log_);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
    testhttp::TestHttpService service_;
    fs::path wav_;
};

TEST_F(CrashReportsApp, AStoredReportIsSentOnceAndKeptOnlyWhileTheServiceCannotTakeIt) {
    DUDIR_NEED_PROGRAMS("sox");
    DUDIR_NEED_PROGRAMS("xmllint");
    const fs::path home = dir_ / "home";
    const fs::path crashes = home / "Library" / "Caches" / "org.dudir.DodaruVAR";
    fs::create_directories(crashes);
    const fs::path report = crashes / "787000000";
    testsupport::writeFile(report, crashtest::withHeader(crashtest::makeReportBody(2, 4, 2)));
    testsupport::writeFile(crashes / "787000000.desc", "tuning the low E & <then> ]]> it stopped");
    wav_ = recording("tone", {"4 sine 440 vol 0.5"});

    // 500: the report stays for the next start; it went without asking, the status is saved as 2.
    service_.script(kCrashesPath, Reply::withStatus(500, "busy"));
    run(home);
    ASSERT_EQ(service_.requestCount(), 1u) << testsupport::readFile(log_);
    auto first = service_.requests()[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, kCrashesPath);
    const std::string xml = xmlOf(first);
    testsupport::writeFile(dir_ / "crash.xml", xml);
    std::string lint;
    EXPECT_EQ(testsupport::runCommand("xmllint --noout '" + (dir_ / "crash.xml").string() + "' 2>&1", &lint), 0)
        << lint << xml;
    EXPECT_NE(xml.find("Exception Type:  SIGSEGV\n"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<applicationname><![CDATA[Dudir]]></applicationname>"), std::string::npos) << xml;
    EXPECT_TRUE(fs::exists(report));
    bool statusFound = false;
    for (const auto& entry : fs::directory_iterator(home / "Library" / "Preferences")) {
        auto defaults = platform::plistRead(entry.path());
        if (defaults && (*defaults)["RVZCrashManagerStatus"].isNumber()) {
            EXPECT_EQ((*defaults)["RVZCrashManagerStatus"].asInteger(), 2);
            statusFound = true;
        }
    }
    EXPECT_TRUE(statusFound);

    // 200: sent again, the same record, then removed with its side files.
    service_.script(kCrashesPath, Reply::withStatus(200, "<plist version=\"1.0\"><dict/></plist>"));
    run(home);
    ASSERT_EQ(service_.requestCount(), 2u) << testsupport::readFile(log_);
    EXPECT_EQ(xmlOf(service_.requests()[1]), xml);
    EXPECT_FALSE(fs::exists(report)) << testsupport::readFile(log_);
    EXPECT_FALSE(fs::exists(crashes / "787000000.desc"));

    // The next start sends only what is new: a report the service refuses for good (400),
    // which is removed; the one taken before is never sent again.
    testsupport::writeFile(crashes / "787000100", crashtest::withHeader(crashtest::makeReportBody(1, 1, 1)));
    service_.script(kCrashesPath, Reply::withStatus(400, "no"));
    run(home);
    ASSERT_EQ(service_.requestCount(), 3u) << testsupport::readFile(log_);
    EXPECT_NE(xmlOf(service_.requests()[2]), xml);
    EXPECT_FALSE(fs::exists(crashes / "787000100"));
}

// A crash of the running application (kill -SEGV) leaves one pending report with every thread of
// that moment; the next start stores it for the crash manager and the pending report goes.
TEST_F(CrashReportsApp, KilledApplicationLeavesOneReportThatTheNextStartStores) {
    DUDIR_NEED_PROGRAMS("sox");
    const fs::path home = dir_ / "home";
    const fs::path wav = recording("tone", {"2 sine 440 vol 0.5"});
    int threads = 0;
    ASSERT_NO_FATAL_FAILURE(killWhenCapturing(home, wav, &threads));

    const fs::path captureDir = home / "Library" / "Caches" / "org.dudir.crashcore" / "org.dudir.Dudir";
    const fs::path pending = captureDir / "live_report.rccrash";
    ASSERT_TRUE(fs::exists(pending)) << testsupport::readFile(log_);
    EXPECT_TRUE(fs::is_empty(captureDir / "queued_reports"));
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(captureDir)) ++files;
    EXPECT_EQ(files, 2) << "one pending report beside queued_reports";
    platform::Error error;
    auto report = RCCrashReport::initWithData(testsupport::readFile(pending), &error);
    ASSERT_TRUE(report) << error.description();
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(static_cast<int>(report->threads().size()), threads);

    // The next start: the crash manager stores the report under its Caches folder and approves it.
    ASSERT_EQ(runHeadless(home, wav, "wait 1.5; dump started.json"), 0) << testsupport::readFile(log_);
    EXPECT_FALSE(fs::exists(pending));
    const fs::path crashes = home / "Library" / "Caches" / "org.dudir.DodaruVAR";
    auto settings = platform::plistRead(crashes / "RVZCrashManager.plist");
    ASSERT_TRUE(settings) << testsupport::readFile(log_);
    int stored = 0;
    for (const auto& entry : fs::directory_iterator(crashes)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ++stored;
        EXPECT_EQ(testsupport::readFile(entry.path()).substr(0, 7), "rccrash");
        EXPECT_TRUE((*settings)["DodaruVARCrashApprovedReports"][entry.path().string()].asBool());
    }
    EXPECT_EQ(stored, 1) << testsupport::readFile(log_);
}

// The report's UUID as the crash log's "Incident Identifier" writes it.
std::string incidentOf(const std::string& reportBytes) {
    platform::Error error;
    auto report = RCCrashReport::initWithData(reportBytes, &error);
    if (!report || !report->uuidRef()) return "";
    const auto& b = *report->uuidRef();
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// The files under `home` whose bytes are `bytes`.
std::vector<fs::path> filesHolding(const fs::path& home, const std::string& bytes) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(home))
        if (entry.is_regular_file() && entry.file_size() == bytes.size() &&
            testsupport::readFile(entry.path()) == bytes)
            found.push_back(entry.path());
    return found;
}

// A crash leaves a pending report; the next start finds the disk full (the home on a small file
// system filled to the last block, in a mount namespace of the test's own), with the service out
// of reach. The report cannot be copied into the crash store: it is moved there (a rename takes
// no room), never deleted. Once the disk has room again (the home copied back onto the test's own
// disk) the next start sends it, once, and a further start sends nothing.
TEST_F(CrashReportsApp, APendingReportFoundOnAFullDiskIsKeptAndSentOnceWhenThereIsRoom) {
    DUDIR_NEED_PROGRAMS("sox");
    if (testsupport::runCommand("unshare -rm true >/dev/null 2>&1") != 0)
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoMountNamespace);
    const fs::path home = dir_ / "home";
    wav_ = recording("tone", {"4 sine 440 vol 0.5"});
    service_.script(kCrashesPath, Reply::withStatus(200, "<plist version=\"1.0\"><dict/></plist>"));
    int threads = 0;
    ASSERT_NO_FATAL_FAILURE(killWhenCapturing(home, wav_, &threads));
    const fs::path pending =
        home / "Library" / "Caches" / "org.dudir.crashcore" / "org.dudir.Dudir" / "live_report.rccrash";
    const std::string report = testsupport::readFile(pending);
    const std::string incident = incidentOf(report);
    ASSERT_FALSE(incident.empty()) << testsupport::readFile(log_);

    const fs::path full = dir_ / "full", after = dir_ / "after-full";
    fs::create_directories(full);
    const fs::path script = dir_ / "full-start.sh";
    testsupport::writeFile(
        script, "set -e\nmount -t tmpfs -o size=48m tmpfs '" + full.string() + "'\ncp -a '" + home.string() +
                    "' '" + (full / "home").string() + "'\n{ dd if=/dev/zero of='" +
                    (full / "filler").string() + "' bs=64k 2>/dev/null || true; }\ncd '" + dir_.string() +
                    "'\nDUDIR_HOME='" + (full / "home").string() +
                    "' DUDIR_SERVICE_URL=http://127.0.0.1:9/ '" + app_.string() +
                    "' --headless --device iphone --input '" + wav_.string() + "' --run 4\ndf -k '" +
                    full.string() + "'\ncp -a '" + (full / "home").string() + "' '" + after.string() + "'\n");
    ASSERT_EQ(
        testsupport::runCommand("unshare -rm sh '" + script.string() + "' >>'" + log_.string() + "' 2>&1"), 0)
        << testsupport::readFile(log_);
    const std::string fullLog = testsupport::readFile(log_);
    EXPECT_NE(fullLog.find("No space left on device"), std::string::npos) << "the disk was full\n" << fullLog;
    EXPECT_EQ(service_.requestCount(), 0u);
    // Kept: moved into the crash store, whole.
    const std::vector<fs::path> kept = filesHolding(after, report);
    ASSERT_EQ(kept.size(), 1u) << fullLog;
    EXPECT_EQ(kept[0].parent_path(), after / "Library" / "Caches" / "org.dudir.DodaruVAR") << kept[0];

    // Room again: sent once, taken by the service, gone; the next start sends nothing more.
    run(after);
    ASSERT_EQ(service_.requestCount(), 1u) << testsupport::readFile(log_);
    EXPECT_NE(xmlOf(service_.requests()[0]).find("Incident Identifier: " + incident), std::string::npos);
    EXPECT_TRUE(filesHolding(after, report).empty());
    run(after);
    EXPECT_EQ(service_.requestCount(), 1u) << testsupport::readFile(log_);
}

// The first 16 bytes of a file's GNU build id, as lowercase hex (the image UUID reports carry).
std::string buildIdPrefix(const fs::path& file) {
    std::string notes;
    testsupport::runCommand("readelf -n '" + file.string() + "' 2>/dev/null", &notes);
    std::smatch m;
    if (!std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]+)"))) return "";
    return m[1].str().substr(0, 32);
}

std::string lowerHex(std::string s) {
    std::string out;
    for (char ch : s)
        if (ch != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// The whole path: the application crashes (kill -SEGV), the next start sends exactly one report
// to the service, whose crash log tells the signal, every thread of that moment, the images with
// their build ids and frames of our own code that addr2line places in the function the log names.
// The service takes it (200): the report is gone and a further start sends nothing.
TEST_F(CrashReportsApp, ACrashReachesTheService) {
    DUDIR_NEED_PROGRAMS("sox");
    DUDIR_NEED_PROGRAMS("xmllint");
    DUDIR_NEED_PROGRAMS("addr2line");
    const fs::path home = dir_ / "home";
    wav_ = recording("tone", {"4 sine 440 vol 0.5"});
    service_.script(kCrashesPath, Reply::withStatus(200, "<plist version=\"1.0\"><dict/></plist>"));
    int threads = 0;
    ASSERT_NO_FATAL_FAILURE(killWhenCapturing(home, wav_, &threads));
    EXPECT_EQ(service_.requestCount(), 0u) << "nothing is sent from a crashing process";

    run(home);
    ASSERT_EQ(service_.requestCount(), 1u) << testsupport::readFile(log_);
    const auto request = service_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kCrashesPath);
    const std::string xml = xmlOf(request);
    testsupport::writeFile(dir_ / "crash.xml", xml);
    std::string lint;
    EXPECT_EQ(testsupport::runCommand("xmllint --noout '" + (dir_ / "crash.xml").string() + "' 2>&1", &lint), 0)
        << lint << xml;
    const std::string open = "<log><![CDATA[", close = "]]></log>";
    const auto from = xml.find(open), to = xml.find(close);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << xml;
    const std::string log = xml.substr(from + open.size(), to - from - open.size());
    EXPECT_NE(log.find("Exception Type:  SIGSEGV\n"), std::string::npos) << log;

    // Threads, images and frames, line by line.
    const std::regex threadLine(R"(Thread \d+( Crashed)?:)");
    const std::regex imageLine(R"(\s*0x([0-9a-f]+) - \s*0x[0-9a-f]+ [ +](\S+) \S+  <([^>]*)> (.+))");
    const std::regex frameLine(R"(\d+\s+(\S+)\s+0x([0-9a-f]+) (\S+) \+ (\d+))");
    struct Frame {
        uint64_t address;
        std::string symbol;  // a name, or the image's load address
        uint64_t offset;
    };
    std::vector<Frame> ourFrames;
    int threadCount = 0, crashedCount = 0;
    uint64_t appBase = 0;
    std::string appUUID;
    std::vector<std::string> uuids;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, threadLine)) {
            ++threadCount;
            if (m[1].matched) ++crashedCount;
        } else if (std::regex_match(line, m, imageLine)) {
            uuids.push_back(m[3].str());
            if (fs::path(m[4].str()) == app_) {
                appBase = std::stoull(m[1].str(), nullptr, 16);
                appUUID = m[3].str();
            }
        } else if (std::regex_match(line, m, frameLine) && m[1].str() == app_.filename().string()) {
            ourFrames.push_back({std::stoull(m[2].str(), nullptr, 16), m[3].str(), std::stoull(m[4].str())});
        }
    }
    EXPECT_EQ(threadCount, threads) << log;
    EXPECT_EQ(crashedCount, 1) << log;
    ASSERT_FALSE(uuids.empty()) << log;
    for (const auto& uuid : uuids) EXPECT_EQ(lowerHex(uuid).size(), 32u) << uuid << "\n" << log;
    ASSERT_NE(appBase, 0u) << "no image line for " << app_ << "\n" << log;
    const std::string buildId = buildIdPrefix(app_);
    ASSERT_FALSE(buildId.empty()) << app_ << " has no build id";
    EXPECT_EQ(lowerHex(appUUID), buildId);

    // Frames of our own executable: the offset the log gives is the address less the image's load
    // address, and addr2line finds a function there; where the log names the symbol, addr2line
    // names the same one (the log drops a symbol's leading underscore; a return address may sit
    // just past a call at a function's end). The walk goes through the C library by its call-frame
    // tables, so the main thread's frames reach back through our main loop into `main`.
    ASSERT_FALSE(ourFrames.empty()) << log;
    // One addr2line run for every address (it reads the executable's debug information once): it
    // answers each address with two lines, the function and its file and line.
    std::string addresses;
    for (const auto& frame : ourFrames) {
        const uint64_t offset = frame.address - appBase;
        for (uint64_t at : {offset, offset - 1}) {
            char hex[32];
            std::snprintf(hex, sizeof hex, " 0x%llx", static_cast<unsigned long long>(at));
            addresses += hex;
        }
    }
    std::string answer;
    ASSERT_EQ(testsupport::runCommand("addr2line -f -e '" + app_.string() + "'" + addresses, &answer), 0);
    std::vector<std::string> functions;
    {
        std::istringstream answerLines(answer);
        std::string name, place;
        while (std::getline(answerLines, name) && std::getline(answerLines, place)) functions.push_back(name);
    }
    ASSERT_EQ(functions.size(), 2 * ourFrames.size()) << answer;
    std::set<std::string> allNames;
    for (std::size_t i = 0; i < ourFrames.size(); ++i) {
        const Frame& frame = ourFrames[i];
        const uint64_t offset = frame.address - appBase;
        if (frame.symbol.rfind("0x", 0) == 0) {
            EXPECT_EQ(std::stoull(frame.symbol, nullptr, 16), appBase) << log;
            EXPECT_EQ(frame.offset, offset) << log;
        }
        bool agrees = false;
        std::string names;
        for (const std::string& name : {functions[2 * i], functions[2 * i + 1]}) {
            names += name + " ";
            allNames.insert(name);
            agrees = agrees || (frame.symbol.rfind("0x", 0) == 0 ? name != "??"
                                                                   : name == frame.symbol || name == "_" + frame.symbol);
        }
        EXPECT_TRUE(agrees) << frame.symbol << " vs " << names << "\n" << log;
    }
    EXPECT_TRUE(allNames.count("main")) << log;

    // Taken: the report is gone, and the next start sends nothing.
    const fs::path crashes = home / "Library" / "Caches" / "org.dudir.DodaruVAR";
    for (const auto& entry : fs::directory_iterator(crashes))
        EXPECT_NE(entry.path().filename().string().find_first_not_of("0123456789"), std::string::npos)
            << entry.path() << " stayed";
    run(home);
    EXPECT_EQ(service_.requestCount(), 1u) << testsupport::readFile(log_);
}

}  // namespace
