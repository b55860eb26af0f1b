// The built application against what a hostile user or a broken disk gives it: a user catalogue
// emptied, cut short or overwritten after a first start; the window minimised while tuning; input
// files that are no recording.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "tests/httpservice/test_http_service.h"
#include "tests/support/app_run.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

class HostileStart : public testsupport::AppRunTest {
  protected:
    void SetUp() override {
        AppRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        DUDIR_NEED_PROGRAMS("sox");
        home_ = dir_ / "home";
        tone_ = recording("a440", {"12 sine 440 vol 0.5"});
    }
    int start(const std::string& script) {
        return runHeadless(home_, tone_, script, "SDL_AUDIODRIVER=dummy");
    }
    fs::path catalogue() const { return home_ / "Library" / "PrivateDocs" / "shader.o"; }
    std::vector<fs::path> kept() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(catalogue().parent_path()))
            if (e.path().filename().string().rfind("shader.o.damaged-", 0) == 0) out.push_back(e.path());
        return out;
    }
    // The first start: the instructions closed, Stage chosen; the tone reads as A4 at 440 Hz.
    void chooseStage(const std::string& dumpName) {
        ASSERT_EQ(
            start("wait 0.5; tap-view nav.right; wait 0.8; tap-view mode.stage; wait 2.5; dump " + dumpName),
            0)
            << testsupport::readFile(log_);
        Value stage = dump(dumpName);
        EXPECT_EQ(stage["root"].text(), "StageModeViewController");
        EXPECT_EQ(text(stage, "stage.note"), "A4");
        EXPECT_EQ(text(stage, "stage.frequency"), "440.0");
    }
    fs::path home_, tone_;
};

TEST_F(HostileStart, ADamagedCatalogueIsKeptTheSettingsResetAndTheTunerReadsTrueAgain) {
    struct Case {
        const char* name;
        std::string (*damage)(const std::string&);
    } cases[] = {
        {"empty", [](const std::string&) { return std::string(); }},
        {"cut to 100 bytes", [](const std::string& b) { return b.substr(0, 100); }},
        {"random bytes",
         [](const std::string& b) {
             std::string r(b.size(), '\0');
             unsigned seed = 42;
             for (auto& c : r) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
             return r;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        chooseStage("first.json");
        const std::string damaged = c.damage(testsupport::readFile(catalogue()));
        testsupport::writeFile(catalogue(), damaged);

        // The next start: the alert over the first-launch screens of the fresh catalogue; once it and
        // the instructions are closed and Stage is chosen again, the tone reads true.
        ASSERT_EQ(start("wait 0.5; dump damaged.json; alert-button 0; wait 0.2; dump closed.json; tap-view "
                        "nav.right; "
                        "wait 0.8; tap-view mode.stage; wait 2.5; dump restored.json"),
                  0)
            << testsupport::readFile(log_);
        ASSERT_EQ(kept().size(), 1u);
        EXPECT_EQ(testsupport::readFile(kept()[0]), damaged);  // the damaged bytes are still on disk
        Value shown = dump("damaged.json");
        ASSERT_EQ(shown["alerts"].size(), 1u) << testsupport::readFile(log_);
        EXPECT_EQ(shown["alerts"].at(0)["title"].text(), "Settings reset");
        EXPECT_NE(shown["alerts"].at(0)["message"].text().find(kept()[0].string()), std::string::npos);
        EXPECT_EQ(shown["root"].text(), "ModeViewController");
        EXPECT_EQ(dump("closed.json")["alerts"].size(), 0u);
        Value restored = dump("restored.json");
        EXPECT_EQ(restored["root"].text(), "StageModeViewController");
        EXPECT_EQ(text(restored, "stage.note"), "A4");
        EXPECT_EQ(text(restored, "stage.cents"), "0");
        EXPECT_EQ(text(restored, "stage.frequency"), "440.0");

        // And the start after that is an ordinary one: Stage at once, no alert, nothing more kept.
        ASSERT_EQ(start("wait 2.5; dump third.json"), 0) << testsupport::readFile(log_);
        Value third = dump("third.json");
        EXPECT_EQ(third["alerts"].size(), 0u);
        EXPECT_EQ(text(third, "stage.note"), "A4");
        EXPECT_EQ(kept().size(), 1u);
    }
}

// A catalogue that is no file at all (a folder, a link that leads nowhere) is damaged like one of
// wrong bytes: one "Settings reset" alert naming where it was kept (moved aside as it is, never
// followed or emptied), a fresh catalogue, no "Error saving"; the next start is an ordinary one.
TEST_F(HostileStart, ACatalogueThatIsNoFileIsKeptAsideLikeAnyDamage) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& catalogue);
        bool (*isKept)(const fs::path& kept);
    } cases[] = {
        {"a folder",
         [](const fs::path& c) {
             fs::create_directory(c);
             testsupport::writeFile(c / "inside.txt", "left as it is");
         },
         [](const fs::path& k) {
             return fs::is_directory(fs::symlink_status(k)) &&
                    testsupport::readFile(k / "inside.txt") == "left as it is";
         }},
        {"a link that leads nowhere", [](const fs::path& c) { fs::create_symlink("gone/shader.o", c); },
         [](const fs::path& k) { return fs::is_symlink(k) && fs::read_symlink(k) == "gone/shader.o"; }},
        {"a link to a folder", [](const fs::path& c) { fs::create_directory_symlink("..", c); },
         [](const fs::path& k) { return fs::is_symlink(k) && fs::read_symlink(k) == ".."; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        chooseStage("first.json");
        fs::remove(catalogue());
        c.make(catalogue());
        std::ofstream(log_, std::ios::trunc).close();
        ASSERT_EQ(start("wait 0.5; dump damaged.json; alert-button 0; wait 0.2; dump closed.json"), 0)
            << testsupport::readFile(log_);
        const std::string log = testsupport::readFile(log_);
        EXPECT_EQ(log.find("Error saving"), std::string::npos) << log;
        ASSERT_EQ(kept().size(), 1u) << log;
        EXPECT_TRUE(c.isKept(kept()[0]));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(catalogue())));
        Value shown = dump("damaged.json");
        ASSERT_EQ(shown["alerts"].size(), 1u) << log;
        EXPECT_EQ(shown["alerts"].at(0)["title"].text(), "Settings reset");
        EXPECT_NE(shown["alerts"].at(0)["message"].text().find(kept()[0].string()), std::string::npos);
        EXPECT_EQ(shown["root"].text(), "ModeViewController");
        EXPECT_EQ(dump("closed.json")["alerts"].size(), 0u);

        ASSERT_EQ(start("wait 1; dump third.json"), 0) << testsupport::readFile(log_);
        EXPECT_EQ(dump("third.json")["alerts"].size(), 0u) << testsupport::readFile(log_);
        EXPECT_EQ(kept().size(), 1u);
    }
}

// A home that cannot be written, made real in a mount namespace of the test's own (a read-only bind
// mount of the home; a small file system filled to the last block): the start shows one alert that
// says why in plain words and names the folder, the codes go to the log, and the tuner goes on with
// the settings it could read.
TEST_F(HostileStart, AHomeThatCannotBeWrittenShowsOneAlertThatSaysWhy) {
    if (testsupport::runCommand("unshare -rm true >/dev/null 2>&1") != 0)
        DUDIR_SKIP_MACHINE(testsupport::MachineLimit::NoMountNamespace);
    chooseStage("first.json");
    const fs::path full = dir_ / "full";
    fs::create_directories(full);
    struct Case {
        const char* what;
        std::string prepare;  // shell lines run in the namespace before the start
        fs::path home;        // the home the start uses
        const char* cause;
    } cases[] = {
        {"read-only",
         "mount --bind '" + home_.string() + "' '" + home_.string() + "' && mount -o remount,bind,ro '" +
             home_.string() + "'",
         home_, " is read-only."},
        {"full",
         "mount -t tmpfs -o size=16m tmpfs '" + full.string() + "' && cp -a '" + home_.string() + "' '" +
             (full / "home").string() + "' && { dd if=/dev/zero of='" + (full / "filler").string() +
             "' bs=64k 2>/dev/null || true; }",
         full / "home", " is full."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : {"shown.json", "closed.json", "cannot-save.png"}) fs::remove(dir_ / f);
        const fs::path script = dir_ / "start.sh";
        testsupport::writeFile(script, "set -e\n" + c.prepare + "\ncd '" + dir_.string() + "'\nDUDIR_HOME='" +
                                           c.home.string() + "' SDL_AUDIODRIVER=dummy '" + app_.string() +
                                           "' --headless --device iphone --input '" + tone_.string() +
                                           "' --script 'wait 2.5; dump shown.json; snapshot cannot-save.png; "
                                           "alert-button 0; wait 0.2; dump closed.json'\n");
        const std::string before = testsupport::readFile(log_);
        ASSERT_EQ(testsupport::runCommand("unshare -rm sh '" + script.string() + "' >>'" + log_.string() + "' 2>&1"),
                  0)
            << testsupport::readFile(log_);
        const std::string log = testsupport::readFile(log_).substr(before.size());
        Value shown = dump("shown.json");
        ASSERT_EQ(shown["alerts"].size(), 1u) << log;
        EXPECT_EQ(shown["alerts"].at(0)["title"].text(), "Settings Cannot Be Saved");
        const std::string message = shown["alerts"].at(0)["message"].text();
        EXPECT_NE(message.find(c.home.string() + c.cause), std::string::npos) << message;
        EXPECT_NE(message.find("The tuner goes on with the settings it could read"), std::string::npos) << message;
        EXPECT_EQ(message.find("updateDBV1"), std::string::npos) << message;
        EXPECT_NE(log.find("Error saving updateDBV1 01"), std::string::npos) << log;
        EXPECT_NE(log.find("Error saving updateDBV1 6"), std::string::npos) << log;
        // The tuner goes on with what it read: Stage, reading the tone; nothing more is said.
        Value closed = dump("closed.json");
        EXPECT_EQ(closed["alerts"].size(), 0u);
        EXPECT_EQ(closed["root"].text(), "StageModeViewController");
        EXPECT_EQ(text(closed, "stage.note"), "A4");
        fs::copy_file(dir_ / "cannot-save.png",
                      testsupport::binaryDir() / (std::string("cannot-save-") + c.what + ".png"),
                      fs::copy_options::overwrite_existing);
    }
}

// A home that cannot be made at all (a file stands where it or one of its folders belongs): the
// start cannot go on, and says why on stderr and in its window, where the alert stays until "Quit".
// The alert names the home the person set (and the file in the way), not a folder inside it.
TEST_F(HostileStart, AHomeThatCannotBeMadeSaysWhyInTheWindowAsWellAsOnStderr) {
    testsupport::writeFile(dir_ / "afile", "a file, not a folder");
    fs::create_directories(dir_ / "withfile");
    testsupport::writeFile(dir_ / "withfile" / "Library", "a file where the Library folder belongs");
    struct Case {
        fs::path home;
        std::string why;
    } cases[] = {
        {dir_ / "afile", "its data folder " + (dir_ / "afile").string() + " is a file, not a folder"},
        {dir_ / "afile" / "home", "its data folder " + (dir_ / "afile" / "home").string() +
                                      " cannot be made: " + (dir_ / "afile").string() +
                                      " is a file, not a folder"},
        {dir_ / "withfile", "the file " + (dir_ / "withfile" / "Library").string() +
                                " stands where its data folder " + (dir_ / "withfile").string() +
                                " needs a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        std::ofstream(log_, std::ios::trunc).close();
        EXPECT_EQ(runHeadless(c.home, tone_,
                              "wait 0.5; dump fatal.json; snapshot cannot-start.png; alert-button 0; wait 5"),
                  1)
            << testsupport::readFile(log_);
        const std::string log = testsupport::readFile(log_);
        EXPECT_NE(log.find("Dudir: Failed creating directory: [" +
                           (c.home / "Library" / "PrivateDocs").string() + "]"),
                  std::string::npos)
            << log;
        Value shown = dump("fatal.json");
        ASSERT_EQ(shown["alerts"].size(), 1u) << log;
        EXPECT_EQ(shown["alerts"].at(0)["title"].text(), "Dudir Cannot Start");
        EXPECT_EQ(shown["alerts"].at(0)["message"].text(),
                  "Dudir cannot start because " + c.why + ". Nothing was changed.");
        EXPECT_EQ(shown["alerts"].at(0)["buttons"].at(0).text(), "Quit");
    }
    EXPECT_TRUE(fs::is_regular_file(dir_ / "afile"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "withfile" / "Library"));
    fs::copy_file(dir_ / "cannot-start.png", testsupport::binaryDir() / "cannot-start.png",
                  fs::copy_options::overwrite_existing);
}

// Links in place of folders of the data folder, pointing at folders elsewhere that hold files of
// ours (moved there from a first start) and a batch and crash reports waiting to be sent: nothing
// there is written, re-moded, moved, deleted or sent. The start goes on without those folders, or,
// when the catalogue's folder cannot be had, says why it cannot start. (The data folder itself may
// be a link: every start here goes through one.)
TEST_F(HostileStart, ALinkInPlaceOfAnyFolderOfTheDataFolderIsNeverGoneThrough) {
    testhttp::TestHttpService service;
    service.setDefaultReply(testhttp::Reply::withStatus(200, R"({"itemsReceived":1,"itemsAccepted":1})"));
    const fs::path real = dir_ / "real-home", firstHome = dir_ / "first-home";
    const fs::path support = "Library/Application Support/net.redodoviz.DodaruVAR";
    const fs::path crashes = "Library/Caches/org.dudir.DodaruVAR";
    home_ = firstHome;
    ASSERT_EQ(start("wait 1"), 0) << testsupport::readFile(log_);
    // Waiting to be sent: a batch, a report with its description, an empty report (kept aside when found).
    const std::pair<fs::path, std::string> waiting[] = {
        {support / "Telemetry" / "radora-did-oderar-WAITING",
         R"({"ver":1,"name":"WAITING-BATCH","time":"2026-01-01T00:00:00.000Z","iKey":"k","tags":{},)"
         R"("data":{"baseType":"EventData","baseData":{"ver":2}}})"
         "\n"},
        {crashes / "787000000", "rccrash WAITING-REPORT"},
        {crashes / "787000000.desc", "WAITING-REPORT"},
        {crashes / "787000001", ""},
    };
    for (const auto& [file, bytes] : waiting) testsupport::writeFile(firstHome / file, bytes);
    struct Case {
        const char* what;
        std::vector<fs::path> places;
        bool starts;
    } cases[] = {
        {"Library", {"Library"}, false},
        {"the catalogue's folder", {"Library/PrivateDocs"}, false},
        {"the folders of Library and the keychain's",
         {"Library/Preferences", "Library/Caches", "Library/Application Support", "Keychains"},
         true},
        {"the folders of Caches and the library's",
         {"Library/Caches/Fonts", crashes, "Library/Caches/org.dudir.crashcore", support},
         true},
        {"the library's batches and metadata, the crash report's folder",
         {support / "Telemetry", support / "MetaData", "Library/Caches/org.dudir.crashcore/org.dudir.Dudir"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(real);
        fs::copy(firstHome, real, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        home_ = dir_ / "home";
        fs::remove(home_);
        fs::create_symlink(real, home_);  // the data folder itself is a link
        std::vector<fs::path> outside;
        std::vector<std::string> before;
        for (const fs::path& place : c.places) {
            outside.push_back(dir_ / ("outside-" + std::to_string(outside.size())));
            fs::remove_all(outside.back());
            if (fs::exists(real / place))
                fs::rename(real / place, outside.back());
            else
                fs::create_directories(outside.back());
            fs::create_directories((real / place).parent_path());
            fs::create_symlink(outside.back(), real / place);
            before.push_back(testsupport::folderState(outside.back()));
        }
        const std::size_t requestsBefore = service.requestCount();
        const std::string homeBefore = testsupport::folderState(real);
        const int code = runHeadless(home_, tone_,
                                     c.starts ? "wait 0.5; dump linked.json; wait 20"
                                              : "wait 0.5; dump linked.json; alert-button 0; wait 5",
                                     "SDL_AUDIODRIVER=dummy DUDIR_TELEMETRY_URL='" + service.baseURL() +
                                         "' DUDIR_SERVICE_URL='" + service.baseURL() + "'");
        const std::string log = testsupport::readFile(log_);
        EXPECT_EQ(code, c.starts ? 0 : 1) << log;
        for (std::size_t i = 0; i < c.places.size(); ++i) {
            EXPECT_EQ(testsupport::folderState(outside[i]), before[i]) << c.places[i];
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(real / c.places[i]))) << c.places[i];
            EXPECT_NE(log.find((home_ / c.places[i]).string() + " is a symbolic link"), std::string::npos)
                << c.places[i] << "\n"
                << log;
        }
        // What waited where a link points is not sent (what waited in folders of ours may be).
        const auto requests = service.requests();
        for (const auto& [file, bytes] : waiting) {
            const bool elsewhere = std::any_of(c.places.begin(), c.places.end(), [&](const fs::path& place) {
                return file.string().rfind(place.string() + "/", 0) == 0;
            });
            if (!elsewhere || bytes.empty()) continue;
            const std::size_t at = bytes.find("WAITING-");
            const std::string word = bytes.substr(at, bytes.find_first_not_of("WAITNGBCHREPO-", at) - at);
            for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
                EXPECT_EQ(requests[i].raw.find(word), std::string::npos) << requests[i].target;
                EXPECT_EQ(testhttp::gunzip(requests[i].body).value_or("").find(word), std::string::npos)
                    << requests[i].target;
            }
        }
        if (!c.starts) {
            // A start that stops sends nothing, and leaves what waited to be sent as it was.
            EXPECT_EQ(service.requestCount(), requestsBefore);
            EXPECT_EQ(testsupport::folderState(real), homeBefore);
            Value shown = dump("linked.json");
            ASSERT_EQ(shown["alerts"].size(), 1u) << log;
            EXPECT_EQ(shown["alerts"].at(0)["title"].text(), "Dudir Cannot Start");
            EXPECT_NE(shown["alerts"].at(0)["message"].text().find("is a symbolic link"), std::string::npos)
                << shown["alerts"].at(0)["message"].text();
        }
        std::ofstream(log_, std::ios::trunc).close();
    }
}

TEST_F(HostileStart, MinimisedTheTunerStopsMeasuringAndRestoredItTunesAgain) {
    chooseStage("first.json");
    std::ofstream(log_, std::ios::trunc).close();
    ASSERT_EQ(
        start("wait 1.5; background; wait 4; dump background.json; foreground; wait 2; dump foreground.json"),
        0)
        << testsupport::readFile(log_);
    const std::string log = testsupport::readFile(log_);
    EXPECT_EQ(log.find("is not open"), std::string::npos) << log;
    EXPECT_EQ(log.find("DB Error"), std::string::npos) << log;
    EXPECT_EQ(dump("background.json")["state"].asInteger(), 2);
    Value again = dump("foreground.json");
    EXPECT_EQ(again["state"].asInteger(), 0);
    EXPECT_EQ(text(again, "stage.note"), "A4");
    EXPECT_EQ(text(again, "stage.frequency"), "440.0");
}

// A recording of four gigabytes (sparse on disk: four seconds of tone, then silence) tunes within a
// two-gigabyte address space: it is read as it plays, never whole.
TEST_F(HostileStart, AHugeRecordingIsReadAsItPlays) {
    const fs::path raw = dir_ / "tone.raw", big = dir_ / "huge.wav";
    ASSERT_EQ(testsupport::runCommand("sox -n -r 44100 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() +
                                      "' synth 4 sine 440 vol 0.5"),
              0);
    auto le32 = [](std::uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t claimed = 0xFFFFFF00u;
    std::string header = "RIFF" + le32(claimed + 36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) +
                         le32(44100) + le32(88200) + le16(2) + le16(16) + "data" + le32(claimed);
    testsupport::writeFile(big, header + testsupport::readFile(raw));
    fs::resize_file(big, 44 + std::uint64_t{claimed});
    ASSERT_EQ(
        testsupport::runCommand("cd '" + dir_.string() + "' && ulimit -v 2000000 && DUDIR_HOME='" +
                                home_.string() + "' SDL_AUDIODRIVER=dummy '" + app_.string() +
                                "' --headless --device iphone --input '" + big.string() +
                                "' --script 'wait 0.5; tap-view nav.right; wait 0.5; tap-view mode.stage; "
                                "wait 2; dump huge.json' >>'" +
                                log_.string() + "' 2>&1"),
        0)
        << testsupport::readFile(log_);
    Value huge = dump("huge.json");
    EXPECT_EQ(text(huge, "stage.note"), "A4");
    EXPECT_EQ(text(huge, "stage.frequency"), "440.0");
}

// The README's (first) headless example, run as written (with the built application for ./run) on a
// fresh home: it tunes the recording it makes on the Stage screen.
TEST_F(HostileStart, TheReadmesHeadlessExampleWorksOnAFreshHome) {
    std::istringstream readme(testsupport::readFile(testsupport::sourceDir() / "README.md"));
    std::string line, sox, run;
    while (std::getline(readme, line)) {
        if (line.rfind("    sox ", 0) == 0 && sox.empty()) sox = line.substr(4);
        if (line.rfind("    ./run --headless --input ", 0) == 0 && run.empty()) run = line.substr(4);
    }
    ASSERT_FALSE(sox.empty()) << "no sox line in the README";
    ASSERT_FALSE(run.empty()) << "no headless example with --input in the README";
    ASSERT_NE(run.find("snapshot tuner.png'"), std::string::npos) << run;
    run = "'" + app_.string() + "'" + run.substr(5);
    run.replace(run.find("snapshot tuner.png'"), 19, "snapshot tuner.png; dump tuner.json'");
    const fs::path fresh = dir_ / "fresh-home";
    ASSERT_EQ(
        testsupport::runCommand("cd '" + dir_.string() + "' && " + sox + " && DUDIR_HOME='" + fresh.string() +
                                "' SDL_AUDIODRIVER=dummy " + run + " >>'" + log_.string() + "' 2>&1"),
        0)
        << run << "\n"
        << testsupport::readFile(log_);
    EXPECT_GT(fs::file_size(dir_ / "tuner.png"), 1000u);
    Value tuner = dump("tuner.json");
    EXPECT_EQ(tuner["root"].text(), "StageModeViewController");
    EXPECT_EQ(tuner["presented"].size(), 0u);
    EXPECT_EQ(text(tuner, "stage.note"), "A4");
    EXPECT_EQ(text(tuner, "stage.frequency"), "440.0");
}

}  // namespace
