// The Application: the script language, the launch sequence with its life-cycle calls, the data
// model's alert shown by the window, and the headless driver run as a separate process.
#include "app/application.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <tuple>

#include "dudir/data_model.h"
#include "platform/foundation/json.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/control.h"
#include "platform/ui/image.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace app;

namespace {

// A screen with a labelled button "go" that counts its taps, and the life-cycle calls in order.
class TestDelegate : public ApplicationDelegate {
public:
    // The log is borrowed, not copied. The tests declare it before the Application that takes the
    // delegate, so locals are destroyed in the order application, delegate, log, and no life-cycle
    // call can write through a dangling pointer.
    explicit TestDelegate(std::vector<std::string>* log) : log_(log) {}
    void classInitialize() override { log_->push_back("classInitialize"); }
    bool didFinishLaunching(Application&) override {
        log_->push_back("didFinishLaunching");
        // The window comes into being only here. A subclass that does work before calling this
        // method, as EarlyAlertsDelegate does, therefore runs while there is still no window of
        // its own.
        window = std::make_unique<ui::Window>();
        auto screen = ui::ViewController::create();
        screen->view()->setBackgroundColor(ui::Color::rgb255(33, 33, 33));
        auto label = ui::View::make<ui::Label>(ui::Rect(10, 10, 200, 30));
        label->setText("Hello");
        // Names are how scripts address views: "tap-view go" finds the button below by the name it
        // is given, not by its title "Go".
        label->setName("greeting");
        screen->view()->addSubview(label);
        // The frame starts at 100,100 and measures 100 by 44, so it covers x 100 to 200 and y 100
        // to 144. The launch test's "tap 150,120" relies on this: moving or shrinking the button
        // makes that tap miss.
        auto button = ui::View::make<ui::Button>(ui::Rect(100, 100, 100, 44));
        button->setName("go");
        button->setTitle("Go");
        // A local copy of the pointer lets the handler capture the log itself rather than the
        // delegate, so the button's closure does not depend on this object.
        std::vector<std::string>* log = log_;
        button->addTarget(ui::TouchUpInside, [log](ui::Control&) { log->push_back("tap go"); });
        screen->view()->addSubview(button);
        window->setRootViewController(screen);
        window->makeKeyAndVisible();
        return true;
    }
    void willResignActive() override { log_->push_back("willResignActive"); }
    void didEnterBackground() override { log_->push_back("didEnterBackground"); }
    void willEnterForeground() override { log_->push_back("willEnterForeground"); }
    void didBecomeActive() override { log_->push_back("didBecomeActive"); }
    // Public so that a test can ask the window for its current alert. The delegate owns it, so the
    // window lives no longer than the delegate.
    std::unique_ptr<ui::Window> window;

private:
    std::vector<std::string>* log_;
};

class ApplicationTest : public testing::Test {
protected:
    // The main loop is shared by the whole process, and a headless launch leaves it on the virtual
    // clock. Both are put back here so the next test starts from a clean loop. The test body's
    // local Application is already destroyed when this runs.
    void TearDown() override {
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
    }
};

// The built program that the HeadlessDriver tests start as a separate process; they report it as
// missing when it is not there.
fs::path executable() { return testsupport::bundleDir() / "Dudir"; }

}  // namespace

// The good script holds each command once, and its results are read by position. The bad ones must
// each be refused with a message that names the reason.
TEST(Script, ParsesEveryCommand) {
    std::string error;
    // The adjacent literals join into one string. Commands are split at semicolons, and the uneven
    // blanks, such as those around the drag command, are there on purpose: they must not change
    // the result.
    auto s = parseScript(
        "wait 0.6; tap 120,40; tap-view NAME; snapshot a.png; dump a.json; background; foreground;"
        " drag 1,2 3,4 ; alert-button 1; type 441.5; key Return; wait-network",
        &error);
    ASSERT_TRUE(s) << error;
    // An assertion rather than an expectation, because the lines below index up to 11 and would
    // read past the end of a shorter list.
    ASSERT_EQ(s->size(), 12u);
    EXPECT_EQ((*s)[0].kind, ScriptCommand::Kind::Wait);
    EXPECT_EQ((*s)[0].seconds, 0.6);
    EXPECT_EQ((*s)[1].point, (ui::Point{120, 40}));
    EXPECT_EQ((*s)[2].text, "NAME");
    EXPECT_EQ((*s)[3].kind, ScriptCommand::Kind::Snapshot);
    EXPECT_EQ((*s)[4].text, "a.json");
    EXPECT_EQ((*s)[5].kind, ScriptCommand::Kind::Background);
    EXPECT_EQ((*s)[6].kind, ScriptCommand::Kind::Foreground);
    EXPECT_EQ((*s)[7].to, (ui::Point{3, 4}));
    EXPECT_EQ((*s)[8].index, 1);
    // The argument of "type" stays text even when it looks like a number, so "441.5" must come
    // back unchanged.
    EXPECT_EQ((*s)[9].text, "441.5");
    EXPECT_EQ((*s)[10].text, "Return");
    EXPECT_EQ((*s)[11].kind, ScriptCommand::Kind::WaitNetwork);

    // Each message is only a part of the full error text. Commands are counted from 1: in "tap
    // 1,2;tap 12" the first is good, so the error has to name command 2 and quote it. The negative
    // and "nan" waits make sure that looking like a number is not enough for a duration.
    struct Bad {
        const char* script;
        const char* message;
    } bad[] = {
        {"wait soon", "command 1 \"wait soon\": needs a number of seconds"},
        {"wait -1", "seconds"},
        {"wait nan", "seconds"},
        {"tap 1,2;tap 12", "command 2 \"tap 12\": needs a point"},
        {"tap x,y", "needs a point"},
        {"tap-view", "needs a view name"},
        {"snapshot", "needs a file name"},
        {"background now", "takes no argument"},
        {"wait-network 5", "takes no argument"},
        {"key Escape", "needs Backspace"},
        {"frobnicate", "unknown command"},
    };
    for (const auto& b : bad) {
        // Fresh for each case, so a message left by an earlier script cannot satisfy the check for
        // this one.
        std::string why;
        EXPECT_FALSE(parseScript(b.script, &why)) << b.script;
        EXPECT_NE(why.find(b.message), std::string::npos) << why;
    }
}

// One application is taken through launch, taps, a trip to the background and an alert. The steps
// build on each other: the failing "alert-button" near the end needs the alert before it to be
// dismissed already.
TEST_F(ApplicationTest, LaunchLifeCycleAndTheAlertSeam) {
    Options o;
    o.headless = true;
    o.script = "wait 0";
    std::vector<std::string> log;
    Application app(o);
    auto delegate = std::make_unique<TestDelegate>(&log);
    // Taken before the move, since the unique pointer is empty afterwards. It is good only while
    // the application keeps the delegate alive.
    TestDelegate* d = delegate.get();
    ASSERT_TRUE(app.launch(std::move(delegate))) << app.error();
    EXPECT_EQ(Application::shared(), &app);
    EXPECT_TRUE(platform::MainLoop::main().usesVirtualClock());
    EXPECT_EQ(log, (std::vector<std::string>{"classInitialize", "didFinishLaunching", "didBecomeActive"}));
    EXPECT_EQ(app.applicationState(), ApplicationState::Active);
    // Emptied so that the next comparison sees only what the script causes, not the three launch
    // calls.
    log.clear();

    // The button is tapped twice by different routes, once by its name and once by a point inside
    // its frame, so "tap go" must appear twice in the log before the life-cycle calls.
    auto script = parseScript("tap-view go; tap 150,120; background; foreground", nullptr);
    ASSERT_TRUE(script);
    ASSERT_TRUE(app.runScript(*script)) << app.error();
    EXPECT_EQ(log, (std::vector<std::string>{"tap go", "tap go", "willResignActive", "didEnterBackground",
                                             "willEnterForeground", "didBecomeActive"}));

    // The data model's "Error saving" is shown by the window's alert queue.
    fs::path catalogue = testsupport::bundleDir() / "shader.o";
    // Without a built catalogue only this part is left out; the checks after it still run.
    if (fs::exists(catalogue)) {
        DataModel model(catalogue);
        model.handleError("uucwt");
        ui::AlertView* alert = d->window->currentAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), "Error saving");
        EXPECT_NE(alert->message().find("uucwt"), std::string::npos);
        EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"OK"}));
        // Buttons are numbered from 0, so this presses the lone "OK". The parse result is
        // dereferenced unchecked because the script is a fixed, valid one.
        ASSERT_TRUE(app.runScript(*parseScript("alert-button 0", nullptr))) << app.error();
        EXPECT_EQ(d->window->currentAlert(), nullptr);
    }
    // No alert is up now, so the command must fail and say why instead of passing silently. The
    // same goes for a tap on a name that no view carries.
    EXPECT_FALSE(app.runScript(*parseScript("alert-button 0", nullptr)));
    EXPECT_NE(app.error().find("no alert"), std::string::npos);
    EXPECT_FALSE(app.runScript(*parseScript("tap-view nothing", nullptr)));
    EXPECT_NE(app.error().find("no visible view named \"nothing\""), std::string::npos);

    app.setIdleTimerDisabled(true);
    EXPECT_TRUE(app.isIdleTimerDisabled());
}

// The data model's "Error saving" alert with a code, as its presenter shows it.
void errorSaving(const std::string& code) {
    // The wording matters to the test below, which compares the whole message, including the two
    // blanks after "data." and the full stop that follows the code.
    ui::AlertView::make("Error saving",
                        "Unable to save your data.  Please contact tech support with the error message " + code + ".",
                        "OK")
        ->show();
}

// Alerts raised during launch, before the window exists (as the catalogue's fix-ups and a damaged
// catalogue raise theirs), reach the window in the order raised, each once.
class EarlyAlertsDelegate : public TestDelegate {
public:
    using TestDelegate::TestDelegate;
    // The alerts must be raised before the base method is called, because that call makes the
    // window. Four are raised, but "updateDBV1 01" comes twice, so three are expected on screen.
    bool didFinishLaunching(Application& app) override {
        for (const char* code : {"updateDBV1 01", "updateDBV1 02", "updateDBV1 01"}) errorSaving(code);
        ui::AlertView::make("Settings reset", "kept at /somewhere", "OK")->show();
        return TestDelegate::didFinishLaunching(app);
    }
};

// Covers both sides of the window's arrival: alerts that waited for it come out oldest first,
// while those raised once it is up come out newest first. A repeat of words still waiting or shown
// is dropped in both cases.
TEST_F(ApplicationTest, AlertsRaisedBeforeTheWindowAreShownOnceItIsUpInOrder) {
    Options o;
    o.headless = true;
    o.script = "wait 0";
    std::vector<std::string> log;
    Application app(o);
    auto delegate = std::make_unique<EarlyAlertsDelegate>(&log);
    TestDelegate* d = delegate.get();
    ASSERT_TRUE(app.launch(std::move(delegate))) << app.error();
    std::vector<std::string> seen;
    // Each pass notes the alert in front and presses its button, which brings up the next one,
    // until none is left. The limit below ends the loop at the eleventh entry should an alert keep
    // coming back.
    while (ui::AlertView* alert = d->window->currentAlert()) {
        seen.push_back(alert->title() + " / " + alert->message());
        ASSERT_TRUE(app.runScript(*parseScript("alert-button 0", nullptr))) << app.error();
        if (seen.size() > 10) break;
    }
    const std::string saving = "Error saving / Unable to save your data.  Please contact tech support with the error message ";
    EXPECT_EQ(seen, (std::vector<std::string>{saving + "updateDBV1 01.", saving + "updateDBV1 02.",
                                              "Settings reset / kept at /somewhere"}));

    // Once the window is up, the same words again while they are still shown are not stacked;
    // other words are.
    errorSaving("uucwt");
    errorSaving("uucwt");
    // Different by one character, which is enough to count as other words, so it goes up on top of
    // the alert already shown.
    errorSaving("uucwt2");
    seen.clear();
    while (ui::AlertView* alert = d->window->currentAlert()) {
        // The constant begins with "Error saving / ", which is 15 characters long and not part of
        // the message. Taking 15 off its length gives the length of the message's fixed opening,
        // so what remains is the code and its full stop, such as "uucwt2.".
        seen.push_back(alert->message().substr(saving.size() - 15));
        ASSERT_TRUE(app.runScript(*parseScript("alert-button 0", nullptr))) << app.error();
        if (seen.size() > 10) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"uucwt2.", "uucwt."}));
}

// Runs the real program once per device and checks the picture and the view dump it writes. The
// sizes are in pixels, with the width the longer side.
TEST(HeadlessDriver, SnapshotsHaveTheDevicePixelSize) {
    if (!fs::exists(executable())) DUDIR_MISSING() << "no built application";
    struct Case {
        const char* device;
        int width, height;
    } cases[] = {{"ipad", 1024, 768}, {"iphone35", 960, 640}, {"iphone", 1136, 640}, {"ipad-retina", 2048, 1536}};
    for (const auto& c : cases) {
        fs::path png = testsupport::tempDir() / (std::string(c.device) + ".png");
        fs::path json = testsupport::tempDir() / (std::string(c.device) + ".json");
        std::string out;
        // The single quotes keep the script one argument despite its blanks and semicolons, which
        // the shell would otherwise act on. Error output is joined to the normal output so that a
        // failed run explains itself in the assertion below.
        int rc = testsupport::runCommand("'" + executable().string() + "' --headless --device " + c.device +
                                             " --script 'wait 0.6; snapshot " + png.string() + "; dump " +
                                             json.string() + "' 2>&1",
                                         &out);
        ASSERT_EQ(rc, 0) << out;
        auto image = ui::Image::fromFile(png);
        ASSERT_TRUE(image) << c.device;
        EXPECT_EQ(image->pixelWidth(), c.width) << c.device;
        EXPECT_EQ(image->pixelHeight(), c.height) << c.device;
        // The screen was drawn: the first launch's screens show more than a plain fill.
        std::set<std::tuple<int, int, int>> colours;
        // Samples a grid of 16 by 16 points instead of every pixel. For the iphone the steps are
        // 640 / 16 = 40 down and 1136 / 16 = 71 across. All the sizes in the table divide evenly
        // by 16, so the grid is the same for each device.
        for (int y = 0; y < c.height; y += c.height / 16)
            for (int x = 0; x < c.width; x += c.width / 16) {
                ui::Color p = image->pixel(x, y);
                // Adding 0.5 before the cut to int rounds to the nearest 8-bit level: a component
                // of 33 / 255 becomes 33.5 and then 33. Whole numbers also give the set exact
                // values to compare.
                colours.insert({int(p.r * 255 + 0.5), int(p.g * 255 + 0.5), int(p.b * 255 + 0.5)});
            }
        EXPECT_GT(colours.size(), 4u) << c.device;
        auto dump = platform::jsonParse(testsupport::readFile(json));
        ASSERT_TRUE(dump) << c.device;
        EXPECT_EQ((*dump)["device"].asString(), c.device);
        // A fresh home: the first launch's mode chooser.
        EXPECT_EQ((*dump)["root"].asString(), "ModeViewController");
        EXPECT_NEAR((*dump)["time"].asDouble(), 0.6, 1e-9);  // virtual time: exactly what the script waited
        const auto& frame = (*dump)["views"]["subviews"].at(0)["frame"];
        // Entry 2 of the frame is the width, given in points rather than pixels. The ipad has one
        // pixel to a point, so 1024 stays 1024; the others have two, so the iphone's 1136 pixels
        // must be 568 points.
        EXPECT_EQ(frame.at(2).asDouble(), c.width / (std::string(c.device) == "ipad" ? 1 : 2));
    }
}

// In this table exit code 2 goes with scripts that are refused as written, and 1 with runs whose
// input, output or target turns out to be unusable. The distinction is part of what is checked.
TEST(HeadlessDriver, BadScriptsAndInputsAreRefusedClearly) {
    if (!fs::exists(executable())) DUDIR_MISSING() << "no built application";
    const fs::path pipe = testsupport::tempDir() / "pipe";
    // Two separate pipes are made, one as a target for dumps and snapshots and one as an input
    // that stays silent. mkfifo fails if the name is taken, so both names must be unused in the
    // temporary folder.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const fs::path silentPipe = testsupport::tempDir() / "nobody-writes.fifo";
    ASSERT_EQ(mkfifo(silentPipe.c_str(), 0600), 0);
    const fs::path folder = testsupport::tempDir() / "recordings";
    fs::create_directory(folder);
    struct Case {
        // A string rather than a plain pointer, because several cases are put together from
        // temporary paths at run time and the table has to own the result.
        std::string args;
        int code;
        std::string message;
    } cases[] = {
        {"--headless --script 'wait 1; jump'", 2, "script command 2 \"jump\": unknown command"},
        {"--headless --script 'tap-view nothing'", 1, "no visible view named \"nothing\""},
        {"--headless --input /nonexistent.wav --script 'wait 0'", 1, "/nonexistent.wav"},
        {"--headless --script 'snapshot /nonexistent/dir/a.png'", 1, "cannot write"},
        // An empty script once ran for ever; a tap off the window once did nothing.
        {"--headless --script ''", 2, "--script needs at least one command"},
        {"--headless --script ' ; ;'", 2, "--script needs at least one command"},
        {"--headless --script 'wait 0; tap 99999,99999'", 1,
         "tap: the point 99999,99999 is outside the window"},
        {"--headless --script 'tap -1,5'", 1, "outside the window"},
        {"--headless --script 'drag 10,10 2000,10'", 1, "drag: the point 2000,10 is outside the window"},
        // A file that is no recording is named with what is wrong with it, not an error domain.
        {"--headless --input /etc/hostname --script 'wait 0'", 1,
         "cannot use the input file /etc/hostname: is not a WAV recording"},
        // A FIFO nobody writes to once kept the application waiting for ever, without a window.
        {"--headless --input " + silentPipe.string() + " --script 'wait 0'", 1,
         "no recording arrived within 5 seconds"},
        {"--headless --input " + folder.string() + " --script 'wait 0'", 1,
         "cannot use the input file " + folder.string() + ": is a folder, not a WAV recording"},
        // A dump or a snapshot never replaces what is not a file (a pipe here, which nobody reads: a
        // snapshot once waited for a reader for ever; a device such as /dev/full alike).
        {"--headless --script 'dump " + pipe.string() + "'", 1,
         "dump: cannot write \"" + pipe.string() + "\" (cannot replace " + pipe.string() +
             ": not a regular file)"},
        {"--headless --script 'snapshot " + pipe.string() + "'", 1,
         "snapshot: cannot write \"" + pipe.string() + "\" (cannot replace " + pipe.string() +
             ": not a regular file)"},
        {"--headless --run 0.2 --snapshot " + pipe.string(), 1,
         "snapshot: cannot write \"" + pipe.string() + "\" (cannot replace " + pipe.string() +
             ": not a regular file)"},
        {"--headless --script 'alert-button 1e20'", 2, "needs a button index"},
        {"--headless --script 'alert-button 2.5'", 2, "needs a button index"},
    };
    for (const auto& c : cases) {
        // The program's path is quoted but the arguments are not: the shell has to split them, and
        // the quotes inside them hold each script together.
        std::string out;
        // A run that never ends (as an empty script once did) is stopped rather than hanging the suite.
        int rc = testsupport::runCommand("timeout -s KILL 300 '" + executable().string() + "' " + c.args + " 2>&1", &out);
        // Expectations rather than assertions, so one failing case still lets the remaining ones
        // run, and the arguments in the message tell which it was.
        EXPECT_EQ(rc, c.code) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}
