// Starts that cannot go on, as a person meets them: several Dudirs started at once on one data
// folder (one runs; every other says that Dudir already runs there and ends with 1, so no crash
// report and no preferences update is lost, however they end); a windowed start that cannot have
// its data folder, or whose folder is in use, shows its window with the alert until "Quit", which
// ends it with 1; and a --run the clock cannot hold is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/foundation/plist.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/app_run.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using testhttp::Reply;

constexpr const char* kCrashesPath = "/api/2/apps/3f8a1c7e2b9d40e6a5c1f7d2b8e4a093/crashes";
constexpr const char* kInUse = "Dudir is already running with the data folder ";

// True once the process handles SIGSEGV (crash capture is on).
bool catchesSegv(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        return std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGSEGV - 1));
    }
    return false;
}

struct Instance {
    pid_t pid = -1;
    fs::path log;
    bool ended = false;
    int status = 0;
    bool ran() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool refused() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 1; }
    bool crashed() const { return ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV; }
};

class RefusedStarts : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        AppRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        DUDIR_NEED_PROGRAMS("sox");
        home_ = dir_ / "home";
        wav_ = recording("tone", {"2 sine 440 vol 0.5"});
        service_.script(kCrashesPath, Reply::withStatus(200, "<plist version=\"1.0\"><dict/></plist>"));
    }
    void TearDown() override {
        for (Instance& i : instances_)
            if (!i.ended) {
                kill(i.pid, SIGKILL);
                waitpid(i.pid, nullptr, 0);
            }
    }
    // Starts `count` instances on the one home, headless, each for `seconds` of real time. They are
    // made first and then let go at one moment, so they reach the folder together.
    std::vector<Instance*> startTogether(int count, const char* seconds) {
        int gate[2];
        EXPECT_EQ(pipe(gate), 0);
        // Everything the children need is made before they are forked: this process runs the
        // service's thread, and a child of a threaded process should only call what is safe in a
        // signal handler until it runs the application.
        std::vector<std::string> environment;
        const std::map<std::string, std::string> set = {{"DUDIR_HOME", home_.string()},
                                                        {"DUDIR_SERVICE_URL", service_.baseURL()},
                                                        {"DUDIR_TELEMETRY_URL", "http://127.0.0.1:9/"},
                                                        {"DUDIR_STORE_LOOKUP_URL", "http://127.0.0.1:9"},
                                                        {"SDL_AUDIODRIVER", "dummy"}};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!set.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string app = app_.string(), wav = wav_.string();
        const char* const argv[] = {app.c_str(), "--headless", "--device", "iphone", "--input", wav.c_str(),
                                    "--run",     seconds,      nullptr};
        std::vector<Instance*> started;
        for (int n = 0; n < count; ++n) {
            Instance instance;
            instance.log = dir_ / ("instance-" + std::to_string(instances_.size()) + ".txt");
            const std::string log = instance.log.string();
            instance.pid = fork();
            if (instance.pid == 0) {
                const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
                dup2(out, 2);
                close(gate[1]);
                char c;
                while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
                }
                close(gate[0]);
                execve(app.c_str(), const_cast<char* const*>(argv), envp.data());
                _exit(127);
            }
            instances_.push_back(instance);
        }
        close(gate[0]);
        close(gate[1]);  // every instance goes now
        for (std::size_t i = instances_.size() - count; i < instances_.size(); ++i)
            started.push_back(&instances_[i]);
        return started;
    }
    // Waits (at most `seconds`) until the instance has ended; true when it has.
    static bool waitEnded(Instance& i, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!i.ended) {
            if (waitpid(i.pid, &i.status, WNOHANG) == i.pid)
                i.ended = true;
            else if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The rating prompt's use count in the preferences (-1 when there is none).
    long long useCount() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home_ / "Library" / "Preferences", ec)) {
            auto defaults = platform::plistRead(e.path());
            if (defaults && (*defaults)["RatePromptUseCount"].isNumber())
                return (*defaults)["RatePromptUseCount"].asInteger();
        }
        return -1;
    }
    // Waits until the instance runs: crash capture on, and its start counted.
    void waitRunning(Instance& i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!catchesSegv(i.pid) || useCount() != 1) {
            ASSERT_FALSE(waitEnded(i, 0)) << said(i);
            ASSERT_LT(std::chrono::steady_clock::now(), until) << said(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // What an instance printed.
    static std::string said(const Instance& i) { return testsupport::readFile(i.log); }

    fs::path home_, wav_;
    testhttp::TestHttpService service_;
    std::deque<Instance> instances_;  // stable addresses
};

// Four starts at once, three times over: in each, one runs and the others say that Dudir already
// runs on the folder (naming it) and end with 1; the use count the preferences keep is exactly the
// number of starts that ran.
TEST_F(RefusedStarts, FourStartsAtOnceOneRunsTheOthersSaySoAndNoUseIsLost) {
    int ran = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ranNow = 0, refusedNow = 0;
        for (Instance* i : startTogether(4, "6")) {
            ASSERT_TRUE(waitEnded(*i, 120)) << said(*i);
            if (i->ran()) {
                ++ranNow;
                EXPECT_EQ(said(*i).find(kInUse), std::string::npos) << said(*i);
            } else {
                EXPECT_TRUE(i->refused()) << i->status << "\n" << said(*i);
                ++refusedNow;
                EXPECT_NE(said(*i).find(kInUse + home_.string() + "."), std::string::npos) << said(*i);
            }
        }
        EXPECT_GE(ranNow, 1);
        EXPECT_GE(refusedNow, 1) << "four instances ran on one folder at once";
        ran += ranNow;
    }
    EXPECT_EQ(useCount(), ran);
}

// Three starts at once, twice over, and every instance still running is killed with SIGSEGV at one
// moment: each either said it could not run or crashed, and a further start sends the service one
// report for every crash, each the report of its own process, none twice.
TEST_F(RefusedStarts, InstancesCrashingTogetherLoseNoReport) {
    std::set<std::string> crashedPids;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Instance*> together = startTogether(3, "60");
        // Every one has ended (refused) or has crash capture on.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (Instance* i : together)
            while (!waitEnded(*i, 0) && !catchesSegv(i->pid)) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << said(*i);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (Instance* i : together)
            if (!waitEnded(*i, 0)) kill(i->pid, SIGSEGV);
        for (Instance* i : together) {
            ASSERT_TRUE(waitEnded(*i, 60));
            if (i->crashed()) {
                crashedPids.insert(std::to_string(i->pid));
            } else {
                EXPECT_TRUE(i->refused()) << i->status << "\n" << said(*i);
                EXPECT_NE(said(*i).find(kInUse), std::string::npos) << said(*i);
            }
        }
    }
    ASSERT_FALSE(crashedPids.empty());
    for (Instance* i : startTogether(1, "8")) {
        ASSERT_TRUE(waitEnded(*i, 120)) << said(*i);
        EXPECT_TRUE(i->ran()) << said(*i);
    }
    std::multiset<std::string> sentPids;
    const std::regex process(R"(Process: +Dudir \[(\d+)\])");
    for (const auto& request : service_.requests()) {
        if (request.target != kCrashesPath) continue;
        std::smatch m;
        if (std::regex_search(request.body, m, process))
            sentPids.insert(m[1].str());
        else
            ADD_FAILURE() << "a crash report without its process:\n" << request.body;
    }
    std::string left;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_ / "Library" / "Caches", ec))
        if (e.path().string().find("Fonts") == std::string::npos) left += e.path().string() + "\n";
    EXPECT_EQ(sentPids, std::multiset<std::string>(crashedPids.begin(), crashedPids.end()))
        << "left in the caches:\n"
        << left;
}

// A windowed start run under a virtual X server with a script; once `ready` exists, xwd takes the
// window named Dudir. `out` gets what the start printed and the line "xwd N, application M".
int runWindowed(const fs::path& dir, const std::string& command, const fs::path& ready, const fs::path& xwd,
                std::string* out, int* shot) {
    testsupport::runWindowedWithScreenshot(dir, command, ready, xwd, 600, out);
    std::smatch m;
    if (!std::regex_search(*out, m, std::regex("xwd (\\d+), application (\\d+)"))) return -1;
    *shot = std::stoi(m[1].str());
    return std::stoi(m[2].str());
}

// Distinct colours in an X window dump's pixels (a window never drawn has one or two); 0 when it
// cannot be read.
std::size_t coloursOf(const fs::path& xwd) {
    std::string why;
    const auto window = testsupport::readXwd(xwd, &why);
    return window ? std::set<std::uint32_t>(window->rgb.begin(), window->rgb.end()).size() : 0;
}

// A windowed start that cannot go on: the window shows (an X screenshot of it can be taken, and it
// holds the alert's drawing), its alert says why, and "Quit" ends the start with 1 at once.
struct WindowedFailure {
    std::string title, message, printed;
    int code = -1, shot = -1;
    std::size_t colours = 0;
    double seconds = 0;
};

class WindowedRefusal : public RefusedStarts {
  protected:
    void SetUp() override {
        RefusedStarts::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        DUDIR_NEED_PROGRAMS("xvfb-run", "xwd");
    }
    // `wrap`: a command line the start is run under ("" for none), e.g. unshare.
    WindowedFailure startWindowed(const fs::path& home, const std::string& wrap = {}) {
        const fs::path dump = dir_ / "refused.json", xwd = dir_ / "refused.xwd";
        fs::remove(dump);
        fs::remove(xwd);
        const std::string run = "env DUDIR_HOME='" + home.string() +
                                "' SDL_AUDIODRIVER=dummy DUDIR_TELEMETRY_URL=http://127.0.0.1:9/ "
                                "DUDIR_STORE_LOOKUP_URL=http://127.0.0.1:9 '" +
                                app_.string() + "' --device iphone --input '" + wav_.string() +
                                "' --script 'wait 0.5; dump " + dump.string() +
                                "; wait 2; alert-button 0; wait 60'";
        WindowedFailure f;
        const auto began = std::chrono::steady_clock::now();
        f.code = runWindowed(dir_, wrap.empty() ? run : wrap + " " + run, dump, xwd, &f.printed, &f.shot);
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        f.colours = f.shot == 0 ? coloursOf(xwd) : 0;
        auto d = platform::jsonParse(testsupport::readFile(dump));
        if (d && (*d)["alerts"].size() == 1) {
            f.title = (*d)["alerts"].at(0)["title"].text();
            f.message = (*d)["alerts"].at(0)["message"].text();
        }
        return f;
    }
    static void expectShownUntilQuit(const WindowedFailure& f) {
        EXPECT_EQ(f.title, "Dudir Cannot Start") << f.printed;
        EXPECT_EQ(f.shot, 0) << "the window was not shown\n" << f.printed;
        EXPECT_GT(f.colours, 8u) << "the window shows no alert";
        EXPECT_EQ(f.code, 1) << f.printed;
        EXPECT_LT(f.seconds, 40) << "\"Quit\" did not end the start";
    }
};

TEST_F(WindowedRefusal, AHomeThatCannotBeMadeShowsItsWindowUntilQuit) {
    testsupport::writeFile(dir_ / "afile", "a file, not a folder");
    fs::create_symlink("loop", dir_ / "loop");
    fs::create_directories(dir_ / "readonly");
    const bool namespaces = testsupport::runCommand("unshare -rm true >/dev/null 2>&1") == 0;
    struct Case {
        const char* what;
        fs::path home;
        std::string wrap;
        const char* said = "could not be made";
    } cases[] = {
        {"a plain file", dir_ / "afile", "", "is a file, not a folder"},
        {"a link to itself", dir_ / "loop", ""},
        // A fresh folder made read-only for the start alone (the tests run as any user, root too).
        {"a fresh read-only folder", dir_ / "readonly",
         "unshare -rm sh -c \"mount --bind '" + (dir_ / "readonly").string() + "' '" +
             (dir_ / "readonly").string() + "' && mount -o remount,bind,ro '" + (dir_ / "readonly").string() +
             "' && exec \\\"\\$0\\\" \\\"\\$@\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.wrap.empty() && !namespaces) continue;
        const WindowedFailure f = startWindowed(c.home, c.wrap);
        expectShownUntilQuit(f);
        EXPECT_NE(f.message.find(c.said), std::string::npos) << f.message;
        EXPECT_NE(f.message.find(c.home.string()), std::string::npos) << f.message;
        EXPECT_NE(f.printed.find("Dudir: Failed creating directory"), std::string::npos) << f.printed;
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ / "afile"));
    EXPECT_TRUE(fs::is_empty(dir_ / "readonly"));
    if (!namespaces)
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoMountNamespace)
            << "the fresh read-only folder was left out (the other homes were tried)";
}

// A windowed start on a folder another Dudir runs on: its window says so until "Quit", and ends
// with 1; the running one goes on untouched.
TEST_F(WindowedRefusal, AStartOnAFolderInUseSaysSoInItsWindow) {
    std::vector<Instance*> first = startTogether(1, "60");
    ASSERT_NO_FATAL_FAILURE(waitRunning(*first[0]));
    const long long uses = useCount();
    const WindowedFailure f = startWindowed(home_);
    expectShownUntilQuit(f);
    EXPECT_EQ(f.message.rfind(kInUse + home_.string() + ".", 0), 0u) << f.message;
    EXPECT_NE(f.printed.find(kInUse + home_.string() + "."), std::string::npos) << f.printed;
    EXPECT_FALSE(waitEnded(*first[0], 0)) << "the running Dudir ended\n" << said(*first[0]);
    EXPECT_EQ(useCount(), uses);
}

// A start refused because another Dudir runs on the folder touches nothing there: no file is read
// into being, written, re-moded, moved or deleted, not even the fonts' cache its window's text
// would keep (removed meanwhile, it is not made again by the refused start). The running one is
// held still meanwhile, so that whatever changes is the refused start's doing.
TEST_F(RefusedStarts, ARefusedStartTouchesNothingInTheFolder) {
    std::vector<Instance*> first = startTogether(1, "60");
    ASSERT_NO_FATAL_FAILURE(waitRunning(*first[0]));
    ASSERT_EQ(kill(first[0]->pid, SIGSTOP), 0);
    fs::remove_all(home_ / "Library" / "Caches" / "Fonts");
    const std::string before = testsupport::folderState(home_);
    EXPECT_EQ(runHeadless(home_, wav_, "wait 1; dump refused.json"), 1) << testsupport::readFile(log_);
    EXPECT_NE(testsupport::readFile(log_).find(kInUse + home_.string() + "."), std::string::npos)
        << testsupport::readFile(log_);
    EXPECT_EQ(testsupport::folderState(home_), before);
    ASSERT_EQ(kill(first[0]->pid, SIGCONT), 0);
    EXPECT_FALSE(waitEnded(*first[0], 0)) << "the running Dudir ended\n" << said(*first[0]);
}

// A --run beyond what the clock can hold is refused with the option's message, as a run that is
// not a number is; nothing is started.
TEST_F(RefusedStarts, ARunTheClockCannotHoldIsRefused) {
    for (const char* seconds : {"1e10", "9.3e9", "1e300", "nan"}) {
        SCOPED_TRACE(seconds);
        std::string out;
        EXPECT_EQ(testsupport::runCommand("DUDIR_HOME='" + home_.string() + "' '" + app_.string() +
                                              "' --headless --input '" + wav_.string() + "' --run " +
                                              seconds + " 2>&1",
                                          &out),
                  2)
            << out;
        EXPECT_NE(out.find(std::string("--run needs a number of seconds, not \"") + seconds + "\""),
                  std::string::npos)
            << out;
        EXPECT_FALSE(fs::exists(home_));
    }
}

}  // namespace
