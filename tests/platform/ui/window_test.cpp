// Screens in the window: lazy views, the appearance order on a root swap and on present/dismiss,
// a root replaced from inside its own action, transitions, the alert queue, the keyboard stand-in and the
// content it raises to keep the first responder in sight.
#include <gtest/gtest.h>

#include "platform/runloop/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/render.h"
#include "platform/ui/scroll_view.h"
#include "tests/platform/ui/ui_fixture.h"

using namespace ui;
using uitest::LoggingScreen;
using Log = std::vector<std::string>;

namespace {

// Tells a view made once from a view made on every request. The loadView override still calls the
// base after counting, because the base is what makes the view.
class Counting : public ViewController {
public:
    int loads = 0, didLoads = 0;
    void loadView() override {
        ++loads;
        ViewController::loadView();
    }
    void viewDidLoad() override { ++didLoads; }
};

// Fills the whole screen with one colour, so snapshots tell the screens apart.
std::shared_ptr<LoggingScreen> colouredScreen(const std::string& name, Log* log, Color c) {
    // Asking for the view here loads it, so "viewDidLoad" is already in the log when this returns,
    // before the screen is in a window. A null log is allowed: the screen then records nothing.
    auto s = ViewController::create<LoggingScreen>(name, log);
    s->view()->setBackgroundColor(c);
    return s;
}

// A plain View refuses to become first responder; this override is all that a view needs for the
// window to accept it and raise the keyboard.
class Editable : public View {
public:
    using View::View;
    bool canBecomeFirstResponder() const override { return true; }
};

}  // namespace

// TEST_F pastes the fixture's name into a class name, so it needs a name without a namespace. This
// empty subclass gives it one and inherits the clock, device and window.
class WindowTest : public uitest::WindowTest {};

TEST_F(WindowTest, ViewLoadsOnceOnFirstUse) {
    auto vc = ViewController::create<Counting>();
    // Asking whether the view is loaded must not load it, which the zero count on the next line
    // proves. The controller is in no window here, so the frame checked further down can come only
    // from the screen of the device in force.
    EXPECT_FALSE(vc->isViewLoaded());
    EXPECT_EQ(vc->loads, 0);
    vc->view();
    vc->view();
    EXPECT_EQ(vc->loads, 1);
    EXPECT_EQ(vc->didLoads, 1);
    EXPECT_EQ(vc->view()->frame(), mainScreenBounds());
    EXPECT_EQ(vc->view()->viewController(), vc.get());
}

TEST_F(WindowTest, RootSwapAppearanceOrder) {
    Log log;
    auto a = ViewController::create<LoggingScreen>("A", &log);
    auto b = ViewController::create<LoggingScreen>("B", &log);
    window_->setRootViewController(a);
    // No turn of the loop is run in this test: without a transition, setting a root delivers the
    // "will" and the "did" call before it returns.
    EXPECT_EQ(log, (Log{"A viewDidLoad", "A willAppear", "A didAppear"}));
    log.clear();
    window_->setRootViewController(b);
    // The two screens' calls interleave: both "will" calls come before both "did" calls, and the
    // outgoing screen is told first in each pair. The new view is loaded ahead of them all, so a
    // screen can rely on its view in viewWillAppear.
    EXPECT_EQ(log, (Log{"B viewDidLoad", "A willDisappear", "B willAppear", "A didDisappear", "B didAppear"}));
    EXPECT_EQ(a->view()->superview(), nullptr);
    EXPECT_EQ(b->window(), window_.get());
    EXPECT_EQ(a->window(), nullptr);
}

TEST_F(WindowTest, AppearanceIsNeverDeliveredTwice) {
    Log log;
    auto a = ViewController::create<LoggingScreen>("A", &log);
    // The calls trace the states one by one. The second begin and the second end repeat a state
    // already reached and log nothing; a begin(true) on a screen that has appeared is also silent.
    // Then begin(false) and end give the disappearing pair, and the last begin(false) finds the
    // screen already gone. Eight calls leave four log entries.
    a->beginAppearanceTransition(true, false);
    a->beginAppearanceTransition(true, false);
    a->endAppearanceTransition();
    a->endAppearanceTransition();
    a->beginAppearanceTransition(true, false);
    a->beginAppearanceTransition(false, false);
    a->endAppearanceTransition();
    a->beginAppearanceTransition(false, false);
    EXPECT_EQ(log, (Log{"A willAppear", "A didAppear", "A willDisappear", "A didDisappear"}));
}

TEST_F(WindowTest, RootReplacedFromInsideItsOwnActionLivesToTheEndOfTheTurn) {
    Log log;
    bool oldGone = false;
    auto old = ViewController::create<LoggingScreen>("old", &log);
    // The flag lives in the test, not in the screen, so it can still be read after the screen has
    // been destroyed.
    old->destroyed_ = &oldGone;
    auto button = View::make<Button>(Rect(0, 0, 100, 100));
    button->setName("swap");
    old->view()->addSubview(button);
    // The action holds a plain pointer on purpose. A shared pointer would form a cycle (the screen
    // owns its view, the view the button, the button the action, the action the screen), and the
    // screen would then live on whatever the window did.
    LoggingScreen* raw = old.get();
    Window* w = window_.get();
    bool aliveAfterSwap = false;
    button->addTarget(TouchUpInside, [raw, w, &log, &oldGone, &aliveAfterSwap](Control&) {
        w->setRootViewController(ViewController::create<LoggingScreen>("new", &log));
        // Still inside the old screen's action: it must be alive, and its members usable.
        aliveAfterSwap = !oldGone;
        raw->add("still running");
    });
    window_->setRootViewController(old);
    // Drops the test's own reference. From here the window's hold is what keeps the old screen
    // alive, so surviving the swap in the tap below is the window's doing.
    old.reset();
    EXPECT_TRUE(window_->tapView("swap"));
    EXPECT_TRUE(aliveAfterSwap);
    EXPECT_FALSE(oldGone);
    // The tap has returned, yet the old screen is still there: its release waits for the loop. One
    // turn lets it go. The log's last entry is still the action's, so no appearance call was put
    // off to that turn.
    runFor(0);
    EXPECT_TRUE(oldGone);
    EXPECT_EQ(log.back(), "old still running");
}

TEST_F(WindowTest, PresentAndDismissOrder) {
    Log log;
    auto root = ViewController::create<LoggingScreen>("root", &log);
    auto sheet = ViewController::create<LoggingScreen>("sheet", &log);
    window_->setRootViewController(root);
    log.clear();
    bool presented = false;
    root->presentViewController(sheet, true, [&] { presented = true; });
    // An animated presentation makes the "will" calls at once and keeps the "did" calls and the
    // completion for the end of the animation, so at this point the log holds three entries and
    // `presented` is still false.
    EXPECT_EQ(log, (Log{"sheet viewDidLoad", "root willDisappear", "sheet willAppear"}));
    EXPECT_FALSE(presented);
    runFor(0.31);
    EXPECT_TRUE(presented);
    EXPECT_EQ(log, (Log{"sheet viewDidLoad", "root willDisappear", "sheet willAppear", "root didDisappear",
                        "sheet didAppear"}));
    EXPECT_EQ(root->presentedViewController(), sheet);
    EXPECT_EQ(sheet->presentingViewController(), root.get());
    EXPECT_EQ(window_->topViewController(), sheet.get());
    log.clear();
    // Dismissed from the presented screen itself; a second request meanwhile is ignored.
    sheet->dismissViewController(true);
    // If this repeated request were taken, "sheet willDisappear" or the calls after it would show
    // up twice in the log compared below.
    sheet->dismissViewController(true);
    runFor(0.31);
    EXPECT_EQ(log, (Log{"sheet willDisappear", "root willAppear", "sheet didDisappear", "root didAppear"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(window_->topViewController(), root.get());
    EXPECT_FALSE(root->view()->isHidden());
}

TEST_F(WindowTest, FormSheetIsACentredSheetOverTheDimmedPresenterOnAPadAndFullScreenOnAPhone) {
    // The sheet's frame follows from centring 540 x 620 on a 1024 x 768 pad: (1024 - 540) / 2 =
    // 242 across and (768 - 620) / 2 = 74 down. In the other rows the presented view fills the
    // device's whole screen.
    struct Case {
        const char* device;
        ModalPresentationStyle style;
        Rect frame;
        bool sheet;
    } cases[] = {
        {"ipad", ModalPresentationStyle::FormSheet, {242, 74, 540, 620}, true},
        {"ipad", ModalPresentationStyle::FullScreen, {0, 0, 1024, 768}, false},
        {"iphone", ModalPresentationStyle::FormSheet, {0, 0, 568, 320}, false},
        {"iphone35", ModalPresentationStyle::FormSheet, {0, 0, 480, 320}, false},
    };
    for (const Case& c : cases) {
        // This device covers the fixture's for one pass. The window has to be made anew after it,
        // since the fixture's window was sized for the phone.
        ScopedDevice d(*DeviceConfig::preset(c.device));
        window_ = std::make_unique<Window>();
        window_->makeKeyAndVisible();
        Log log;
        auto root = colouredScreen("root", &log, Color::rgb255(0, 200, 0));
        auto shown = colouredScreen("shown", &log, Color::rgb255(200, 0, 0));
        shown->setModalPresentationStyle(c.style);
        window_->setRootViewController(root);
        root->presentViewController(shown, true);
        runFor(0.31);
        EXPECT_EQ(shown->view()->frame(), c.frame) << c.device;
        // The presenter stays in sight under a sheet only.
        EXPECT_EQ(root->view()->isHidden(), !c.sheet) << c.device;
        View* dim = window_->contentView().viewWithName("presentation.dimming");
        EXPECT_EQ(dim != nullptr, c.sheet) << c.device;
        Size size = window_->bounds().size;
        // At scale 1 a pixel is a point, so the coordinates below can be used both for reading
        // colours and for the hit test. The corner (5, 5) lies outside the sheet, whose left edge
        // is at 242.
        auto img = renderToImage(window_->contentView(), size, 1, Color::white());
        ASSERT_TRUE(img);
        Color centre = img->pixel(int(size.width / 2), int(size.height / 2));
        Color corner = img->pixel(5, 5);
        // The presented screen's red is 200 / 255, about 0.78. Anything laid over it that darkened
        // it by more than a few percent would fall below the limit.
        EXPECT_GT(centre.r, 0.75) << c.device;  // the presented screen, undimmed
        if (c.sheet) {
            // Outside the sheet: the presenter's green, darkened.
            EXPECT_LT(corner.r, 0.05) << c.device;
            // The presenter's green is about 0.78 undimmed. The two limits accept a darkening of
            // roughly 17 to 55 percent, so the test fails both when the dimming is absent and when
            // it hides the presenter, without fixing the exact shade.
            EXPECT_GT(corner.g, 0.35) << c.device;
            EXPECT_LT(corner.g, 0.65) << c.device;
            // A touch outside the sheet reaches neither screen.
            EXPECT_EQ(window_->contentView().hitTest({5, 5}), dim) << c.device;
        } else {
            EXPECT_GT(corner.r, 0.75) << c.device;
        }
        shown->dismissViewController(true);
        runFor(0.31);
        EXPECT_EQ(window_->contentView().viewWithName("presentation.dimming"), nullptr) << c.device;
        EXPECT_FALSE(root->view()->isHidden()) << c.device;
        EXPECT_EQ(window_->topViewController(), root.get()) << c.device;
    }
}

// What the presenter and the presented screen are told, by style and device. The presented screen
// sits in a navigation controller, as the update screen does. A sheet on a pad leaves its presenter
// in sight and running: the presenter hears nothing on the way in nor on the way out, and that is
// decided by how the sheet came up even if the device changes before it goes.
TEST_F(WindowTest, OnlyAPresenterThatLeavesTheScreenIsToldItDisappears) {
    // The full sequences for a presenter that is covered and uncovered, then the short ones for a
    // sheet, where only the presented screen is told. They are compared whole, so an extra or
    // misplaced call fails as surely as a lost one.
    const Log covered{"root willDisappear", "shown willAppear", "root didDisappear", "shown didAppear"};
    const Log uncovered{"shown willDisappear", "root willAppear", "shown didDisappear", "root didAppear"};
    const Log sheetIn{"shown willAppear", "shown didAppear"};
    const Log sheetOut{"shown willDisappear", "shown didDisappear"};
    struct Case {
        const char* device;
        ModalPresentationStyle style;
        // Differs from `device` in two rows, one each way. A sheet shown on a pad and dismissed on
        // a phone still gives the sheet's short log; a covering screen shown on a phone and
        // dismissed on a pad still tells the presenter it is back.
        const char* dismissOn;  // the device when dismissing
        bool animated;
        Log present, dismiss;
    } cases[] = {
        {"ipad", ModalPresentationStyle::FormSheet, "ipad", true, sheetIn, sheetOut},
        {"ipad", ModalPresentationStyle::FormSheet, "ipad", false, sheetIn, sheetOut},
        {"ipad-retina", ModalPresentationStyle::FormSheet, "ipad-retina", true, sheetIn, sheetOut},
        {"ipad", ModalPresentationStyle::FormSheet, "iphone", true, sheetIn, sheetOut},
        {"ipad", ModalPresentationStyle::FullScreen, "ipad", true, covered, uncovered},
        {"ipad", ModalPresentationStyle::PageSheet, "ipad", true, covered, uncovered},
        {"iphone", ModalPresentationStyle::FormSheet, "iphone", true, covered, uncovered},
        {"iphone35", ModalPresentationStyle::FormSheet, "iphone35", false, covered, uncovered},
        {"iphone", ModalPresentationStyle::FormSheet, "ipad", true, covered, uncovered},
        {"iphone6", ModalPresentationStyle::FullScreen, "iphone6", true, covered, uncovered},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.device) + " style " + std::to_string(int(c.style)) + " dismissed on " +
                           c.dismissOn + (c.animated ? " animated" : "");
        auto d = std::make_unique<ScopedDevice>(*DeviceConfig::preset(c.device));
        window_ = std::make_unique<Window>();
        window_->makeKeyAndVisible();
        Log log;
        auto root = ViewController::create<LoggingScreen>("root", &log);
        auto shown = ViewController::create<LoggingScreen>("shown", &log);
        // The navigation controller is what gets presented, while the log belongs to the screen
        // inside it, so the test also shows that the container passes appearance calls on to its
        // child.
        auto nav = ViewController::create<NavigationController>(shown);
        nav->setModalPresentationStyle(c.style);
        window_->setRootViewController(root);
        log.clear();
        root->presentViewController(nav, c.animated);
        runFor(0.31);
        // Where the view load falls among the appearance calls is not under test here. Taking the
        // entry out lets the same expected logs serve every row.
        std::erase(log, "shown viewDidLoad");
        EXPECT_EQ(log, c.present) << what;
        const bool sheet = c.present == sheetIn;
        EXPECT_EQ(root->appearance(), sheet ? ViewController::Appearance::Appeared
                                            : ViewController::Appearance::Disappeared)
            << what;
        EXPECT_EQ(shown->appearance(), ViewController::Appearance::Appeared) << what;
        EXPECT_EQ(window_->topViewController(), nav.get()) << what;
        log.clear();
        // The old device scope is ended before the new one begins. Assigning directly would
        // construct the new scope first and destroy the old one afterwards, so the two would
        // overlap and end out of order.
        d.reset();
        d = std::make_unique<ScopedDevice>(*DeviceConfig::preset(c.dismissOn));
        // Asked of the screen inside the navigation controller, which was not itself presented.
        // The request still takes the whole presented controller down, and the root is the top
        // screen again.
        shown->dismissViewController(c.animated);
        runFor(0.31);
        EXPECT_EQ(log, c.dismiss) << what;
        EXPECT_EQ(root->appearance(), ViewController::Appearance::Appeared) << what;
        EXPECT_EQ(shown->appearance(), ViewController::Appearance::Disappeared) << what;
        EXPECT_EQ(window_->topViewController(), root.get()) << what;
        EXPECT_FALSE(root->view()->isHidden()) << what;
        // Presenting again after a sheet went starts from the same state.
        log.clear();
        // This screen keeps the default style, which covers the presenter, so the root must now
        // hear both of its calls even where the sheet before it left it untold. Without animation
        // all five entries are there as soon as the call returns.
        auto again = ViewController::create<LoggingScreen>("again", &log);
        root->presentViewController(again, false);
        EXPECT_EQ(log, (Log{"again viewDidLoad", "root willDisappear", "again willAppear", "root didDisappear",
                            "again didAppear"}))
            << what;
        again->dismissViewController(false);
        // The window still holds the root, which writes into this pass's `log` through a plain
        // pointer. Ending the window and running one turn here lets held-over releases happen
        // while that log exists and before the device changes.
        window_.reset();
        runFor(0);
    }
}

TEST_F(WindowTest, ASheetLeavesWithTheRootThatPresentedIt) {
    ScopedDevice d(*DeviceConfig::preset("ipad"));
    window_ = std::make_unique<Window>();
    window_->makeKeyAndVisible();
    auto root = ViewController::create<ViewController>();
    auto shown = ViewController::create<ViewController>();
    shown->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    window_->setRootViewController(root);
    root->presentViewController(shown, false);
    ASSERT_NE(window_->contentView().viewWithName("presentation.dimming"), nullptr);
    // Nobody dismisses the sheet: the root is replaced under it. The test still holds both old
    // screens, so the dimming view has to be taken away by the window's own work and not by their
    // destruction.
    window_->setRootViewController(ViewController::create<ViewController>());
    runFor(0);
    EXPECT_EQ(window_->contentView().viewWithName("presentation.dimming"), nullptr);
}

TEST_F(WindowTest, FlipTransitionShowsNeitherScreenHalfWayAndIgnoresTouches) {
    Log log;
    auto red = colouredScreen("red", &log, Color::rgb255(255, 0, 0));
    auto blue = colouredScreen("blue", &log, Color::rgb255(0, 0, 255));
    // Covers the whole blue screen, so any touch let through during the flip would be counted. The
    // last tap, after the transition, shows that the button does work.
    auto button = View::make<Button>(Rect(0, 0, 480, 320));
    int taps = 0;
    button->addTarget(TouchUpInside, [&](Control&) { ++taps; });
    blue->view()->addSubview(button);
    window_->setRootViewController(red);
    bool finished = false;
    // The change block swaps the root at once, while the picture starts from the old screen. The
    // steps below stop at 0.1, 0.25, 0.4 and 0.51 s of a flip of 0.5 s: the old screen turning,
    // edge on, the new screen turning, and finished.
    window_->transition(0.5, TransitionFlipFromTop, [&] { window_->setRootViewController(blue); },
                        [&](bool f) { finished = f; });
    EXPECT_EQ(window_->rootViewController(), blue);  // the change runs at once
    EXPECT_TRUE(window_->isTransitioning());
    runFor(0.1);
    Color early = window_->snapshot(1)->pixel(240, 160);
    EXPECT_GT(early.r, 0.3);  // the old screen, turning
    EXPECT_LT(early.r, 1.0);
    EXPECT_EQ(early.b, 0);
    EXPECT_FALSE(window_->tap({240, 160}));
    runFor(0.15);  // 0.25 s: half way, edge on
    auto half = window_->snapshot(1);
    Color mid = half->pixel(240, 160), top = half->pixel(240, 5);
    // Edge on, the middle of the window must be neither pure red nor pure blue. The top is checked
    // apart: with the screen turned away from it, the black behind shows there.
    EXPECT_FALSE(mid.r == 1 && mid.g == 0 && mid.b == 0);
    EXPECT_FALSE(mid.b == 1 && mid.r == 0);
    EXPECT_EQ(top, Color::black());
    runFor(0.15);
    // At 0.4 s the new screen is already in sight, but touches are still refused: the picture's
    // state does not decide this, only the end of the transition does.
    EXPECT_GT(window_->snapshot(1)->pixel(240, 160).b, 0.3);
    EXPECT_FALSE(window_->tap({240, 160}));
    EXPECT_EQ(taps, 0);
    runFor(0.11);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(window_->isTransitioning());
    EXPECT_EQ(window_->snapshot(1)->pixel(240, 160), Color::rgb255(0, 0, 255));
    EXPECT_TRUE(window_->tap({240, 160}));
    EXPECT_EQ(taps, 1);
}

TEST_F(WindowTest, CrossDissolveBlends) {
    auto red = colouredScreen("red", nullptr, Color::rgb255(255, 0, 0));
    auto blue = colouredScreen("blue", nullptr, Color::rgb255(0, 0, 255));
    window_->setRootViewController(red);
    window_->transition(1.0, TransitionCrossDissolve, [&] { window_->setRootViewController(blue); });
    // Half of the one-second dissolve, so each colour should count for half: red (1, 0, 0) and
    // blue (0, 0, 1) blend to about (0.5, 0, 0.5). The tolerance of 0.02 is about five levels of
    // 255, enough for rounding in the blend.
    runFor(0.5);
    Color c = window_->snapshot(1)->pixel(10, 10);
    EXPECT_NEAR(c.r, 0.5, 0.02);
    EXPECT_NEAR(c.b, 0.5, 0.02);
    runFor(0.6);
    EXPECT_FALSE(window_->isTransitioning());
}

TEST_F(WindowTest, AlertQueueShowsNewestAndComesBackToTheOlder) {
    auto root = ViewController::create();
    window_->setRootViewController(root);
    std::vector<std::string> events;
    auto first = AlertView::make("Error saving", "Unable to save your data.", "OK");
    auto second = AlertView::make("Rate", "Would you?", "No, Thanks", std::vector<std::string>{"Rate", "Later"});
    second->clickedButtonAtIndex = [&](AlertView&, int i) { events.push_back("clicked " + std::to_string(i)); };
    second->didDismissWithButtonIndex = [&](AlertView&, int i) { events.push_back("dismissed " + std::to_string(i)); };
    first->show();
    second->show();
    ASSERT_EQ(window_->alertCount(), 2u);
    EXPECT_EQ(window_->currentAlert(), second.get());
    // The cancel title comes first and the others follow in their given order, so index 0 is "No,
    // Thanks" and index 1 is "Rate". The callbacks and buttonRect count the same way.
    EXPECT_EQ(second->buttonTitles(), (std::vector<std::string>{"No, Thanks", "Rate", "Later"}));
    // A tap on its second button (three buttons are stacked).
    Rect r = second->buttonRect(1);
    // Converting to nullptr gives window coordinates, which is what tap expects; the button's
    // rectangle is in the alert's own.
    Point p = second->convertPointTo({r.midX(), r.midY()}, nullptr);
    EXPECT_TRUE(window_->tap(p));
    // Each callback comes once, the click before the dismissal, and both have run by the time the
    // tap returns. The older alert is then current again without another show().
    EXPECT_EQ(events, (std::vector<std::string>{"clicked 1", "dismissed 1"}));
    EXPECT_EQ(window_->currentAlert(), first.get());
    // Touches do not reach the screen below while an alert shows.
    auto button = View::make<Button>(Rect(0, 0, 480, 320));
    int taps = 0;
    button->addTarget(TouchUpInside, [&](Control&) { ++taps; });
    // The button is put under an alert that is already showing. The same tap is made twice, before
    // and after the alert goes, so the count of 0 is due to the alert and not to a point that
    // misses the button.
    root->view()->addSubview(button);
    window_->tap({5, 5});
    EXPECT_EQ(taps, 0);
    EXPECT_TRUE(window_->dismissAlert());
    EXPECT_EQ(window_->currentAlert(), nullptr);
    window_->tap({5, 5});
    EXPECT_EQ(taps, 1);
    auto dump = window_->dump();
    EXPECT_EQ(dump["alerts"].size(), 0u);
}

// A title or message longer than the window has room for ends above the buttons: no text is drawn
// over them, and they still take taps.
TEST_F(WindowTest, AnAlertTooLongForTheWindowKeepsItsTextAboveTheButtons) {
    auto root = ViewController::create();
    window_->setRootViewController(root);
    std::string name;
    while (name.size() < 3000) name += "Dudir ";
    // The long text is 3000 characters with spaces where lines may break. One row puts it in the
    // message and the other in the title, because either can use up the height by itself.
    const std::pair<std::string, std::string> texts[] = {
        {"Update Available", name + "Version 2.2 (58) is available."},
        {name, "A new version is available."},
    };
    for (const auto& [title, message] : texts) {
        SCOPED_TRACE(title.substr(0, 20));
        // Starts at -1, which is no button's index, so a tap that reaches nothing cannot pass for
        // a click on the cancel button, index 0.
        int clicked = -1;
        auto alert = AlertView::make(title, message, "Ignore", std::vector<std::string>{"Show"});
        alert->clickedButtonAtIndex = [&](AlertView&, int i) { clicked = i; };
        alert->show();
        ASSERT_EQ(window_->currentAlert(), alert.get());
        EXPECT_LE(alert->frame().height(), window_->bounds().height());
        auto shot = window_->snapshot(1);
        // The buttons' strip holds their blue titles and grey separators on the panel: nothing as
        // dark as the text (the panel's rounded corners left aside).
        int dark = 0;
        for (int i = 0; i < alert->numberOfButtons(); ++i) {
            const Rect r = alert->buttonRect(i);
            // The strip examined is drawn in by 12 points at the sides and the bottom and 2 at the
            // top. Where the buttons meet the panel's edge, pixels outside the rounded corners
            // show the dark surroundings and would be counted as text.
            const Point from = alert->convertPointTo({r.minX() + 12, r.minY() + 2}, nullptr);
            const Point to = alert->convertPointTo({r.maxX() - 12, r.maxY() - 12}, nullptr);
            for (int y = int(from.y); y < int(to.y); ++y)
                for (int x = int(from.x); x < int(to.x); ++x) {
                    const Color c = shot->pixel(x, y);
                    // All three channels must be low. A blue title keeps its blue channel high and
                    // a grey separator is light in all three, so neither is counted, while
                    // near-black text is.
                    if (c.r < 0.35 && c.g < 0.35 && c.b < 0.35) ++dark;
                }
        }
        EXPECT_EQ(dark, 0) << "text drawn over the buttons";
        // Index 1 is "Show", after the cancel button at 0. The tap proves that the long text has
        // not pushed the buttons away or covered them to touches.
        const Rect show = alert->buttonRect(1);
        EXPECT_TRUE(window_->tap(alert->convertPointTo({show.midX(), show.midY()}, nullptr)));
        EXPECT_EQ(clicked, 1);
        EXPECT_EQ(window_->currentAlert(), nullptr);
    }
}

// A desktop window's keyboard takes no room: the notifications carry a band of height 0 and nothing
// is drawn over the screen; a test may give the band the device's height, and then it is drawn.
TEST_F(WindowTest, KeyboardShowsForTheFirstResponderAndHidesWhenItResigns) {
    struct Case {
        const char* what;
        // Empty means the test leaves the window's own height of 0 alone, so the first row checks
        // the default and not a value of 0 that was set.
        std::optional<double> set;  // the height a test gives the band
        double posted;
        bool bandDrawn;
    };
    const Case cases[] = {
        {"a window", std::nullopt, 0, false},
        {"a test's phone keyboard", Window::deviceKeyboardHeight(), 162, true},
    };
    for (const auto& c : cases) {
        // A fresh window for each row, so a band height set for one row cannot carry over to
        // another.
        window_ = std::make_unique<Window>();
        window_->makeKeyAndVisible();
        if (c.set) window_->setKeyboardHeight(*c.set);
        auto root = ViewController::create();
        root->view()->setBackgroundColor(Color::white());
        auto field = View::make<Editable>(Rect(0, 0, 100, 30));
        root->view()->addSubview(field);
        window_->setRootViewController(root);
        auto& center = platform::NotificationCenter::defaultCenter();
        std::vector<std::string> seen;
        std::vector<double> heights;
        // The observers write into this pass's `seen` and `heights` by reference, and the
        // notification center outlives the pass. Their tokens are kept so that they can be removed
        // before those vectors go.
        std::vector<platform::NotificationCenter::Token> tokens;
        for (const char* n : {kKeyboardWillShowNotification, kKeyboardDidShowNotification,
                              kKeyboardWillHideNotification, kKeyboardDidHideNotification})
            tokens.push_back(center.addObserver(n, [&](const platform::Notification& note) {
                seen.push_back(note.name);
                // The frame travels as an array of x, y, width and height, so element 3 is the
                // height. Both hide notifications carry one as well, which is why four equal
                // heights are expected below.
                heights.push_back(note.userInfo.at("UIKeyboardFrameEndUserInfoKey").array()[3].asDouble());
            }));
        EXPECT_FALSE(window_->makeFirstResponder(root->view().get())) << c.what;  // a plain view cannot
        EXPECT_TRUE(window_->makeFirstResponder(field.get())) << c.what;
        // Asking again for the view that is already first responder succeeds but changes nothing.
        // If it posted again, `seen` would hold more than its four names.
        EXPECT_TRUE(window_->makeFirstResponder(field.get())) << c.what;  // already: nothing posted again
        EXPECT_TRUE(window_->isKeyboardVisible()) << c.what;
        // The bottom of the screen while the field is edited: white, or the grey band.
        auto snap = window_->snapshot(1);
        // Five points above the lower edge, inside the band when it has a height. The screen
        // behind is white, so any other colour there is the band.
        const Color bottom = snap->pixel(10, static_cast<int>(window_->bounds().height()) - 5);
        EXPECT_EQ(bottom != Color::white(), c.bandDrawn) << c.what;
        window_->resignFirstResponder();
        EXPECT_FALSE(window_->isKeyboardVisible()) << c.what;
        EXPECT_EQ(seen, (std::vector<std::string>{kKeyboardWillShowNotification, kKeyboardDidShowNotification,
                                                  kKeyboardWillHideNotification, kKeyboardDidHideNotification}))
            << c.what;
        EXPECT_EQ(heights, std::vector<double>(4, c.posted)) << c.what;
        for (auto t : tokens) center.removeObserver(t);
    }
}

// However its screen goes (a pop, a dismissal, a new root, a screen presented over it), a field
// being edited stops being the first responder, its resign hook runs and the keyboard hides: no
// field of a screen no longer shown keeps the keyboard up or receives typing.
TEST_F(WindowTest, FirstResponderResignsWhenItsScreenLeavesTheWindow) {
    // Records each gain and loss of first responder. The expected {true, false} means one of each,
    // so a resignation reported twice fails as much as one not reported.
    class Field : public Editable {
      public:
        using Editable::Editable;
        void firstResponderChanged(bool first) override { changes.push_back(first); }
        std::vector<bool> changes;
    };
    enum class Way { Pop, PopAnimated, PopToRoot, Dismiss, DismissAnimated, NewRoot, PresentedOver, RemovedView };
    const struct Case {
        const char* what;
        Way way;
    } cases[] = {
        {"pop", Way::Pop},
        {"animated pop", Way::PopAnimated},
        {"pop to the root", Way::PopToRoot},
        {"dismissal", Way::Dismiss},
        {"animated dismissal", Way::DismissAnimated},
        {"new root", Way::NewRoot},
        {"screen presented over it", Way::PresentedOver},
        {"its container removed", Way::RemovedView},
    };
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const auto& c : cases) {
        window_->setKeyboardHeight(Window::deviceKeyboardHeight());
        // The screens are stacked so that each way out has something to go back to: `home` lies
        // under the presented navigation controller, and `list` under the pushed `editor`. A pop
        // then reveals the list, a dismissal the home screen.
        auto home = ViewController::create();
        auto list = ViewController::create();
        auto editor = ViewController::create();
        auto nav = ViewController::create<NavigationController>(list);
        window_->setRootViewController(home);
        home->presentViewController(nav, false);
        nav->pushViewController(editor, false);
        // The field sits inside a box so that one case can remove an ancestor. Nobody touches the
        // field itself then, and the window has to notice that it left along with its container.
        auto box = View::make<View>(Rect(0, 0, 200, 100));
        auto field = View::make<Field>(Rect(10, 10, 100, 30));
        box->addSubview(field);
        editor->view()->addSubview(box);
        runFor(0);
        ASSERT_TRUE(window_->makeFirstResponder(field.get())) << c.what;
        int hides = 0;
        // Added after the field has become first responder, so it counts just the hiding that the
        // departure causes. It refers to locals of this pass and is removed before they go.
        auto token = center.addObserver(kKeyboardWillHideNotification, [&](const platform::Notification&) {
            // Told while the field is still where it was: a screen can still act on it.
            EXPECT_NE(Window::windowForView(field.get()), nullptr);
            ++hides;
        });
        switch (c.way) {
            case Way::Pop: nav->popViewController(false); break;
            case Way::PopAnimated: nav->popViewController(true); break;
            case Way::PopToRoot: nav->popToRootViewController(false); break;
            case Way::Dismiss: nav->dismissViewController(false); break;
            case Way::DismissAnimated: nav->dismissViewController(true); break;
            case Way::NewRoot: window_->setRootViewController(ViewController::create()); break;
            case Way::PresentedOver: nav->presentViewController(ViewController::create(), false); break;
            case Way::RemovedView: box->removeFromSuperview(); break;
        }
        // Longer than the animated pop and dismissal take. The same wait serves the immediate
        // ways, so a second notification that came late would be counted too.
        runFor(1);
        EXPECT_EQ(window_->firstResponder(), nullptr) << c.what;
        EXPECT_FALSE(window_->isKeyboardVisible()) << c.what;
        EXPECT_EQ(hides, 1) << c.what;
        EXPECT_EQ(field->changes, (std::vector<bool>{true, false})) << c.what;
        EXPECT_EQ(window_->dump()["keyboardVisible"], platform::Value(false)) << c.what;
        center.removeObserver(token);
        // The window is shared by all the rows. Clearing the root and running a turn lets this
        // row's screens go before the next row builds its own; the observer is already removed, so
        // this clearing is not counted.
        window_->setRootViewController(nullptr);
        runFor(0);
    }
}

// Moving an edited field within its window keeps it the first responder.
TEST_F(WindowTest, FirstResponderStaysWhenItMovesWithinTheWindow) {
    auto root = ViewController::create();
    auto a = View::make<View>(Rect(0, 0, 200, 100));
    auto b = View::make<View>(Rect(0, 100, 200, 100));
    root->view()->addSubview(a);
    root->view()->addSubview(b);
    auto field = View::make<Editable>(Rect(10, 10, 100, 30));
    a->addSubview(field);
    window_->setRootViewController(root);
    ASSERT_TRUE(window_->makeFirstResponder(field.get()));
    // Adding the field to another parent moves it, with no removal asked for first. The window
    // must judge by where the field ends up: treating the move as a departure would drop the
    // keyboard in the middle of typing.
    b->addSubview(field);
    EXPECT_EQ(window_->firstResponder(), field.get());
    EXPECT_TRUE(window_->isKeyboardVisible());
    // Into a tree outside the window: it resigns.
    auto outside = View::make<View>(Rect(0, 0, 10, 10));
    // This parent belongs to no window, so the same kind of move now takes the field out of the
    // window, and resigning is right. No turn of the loop is needed for it.
    outside->addSubview(field);
    EXPECT_EQ(window_->firstResponder(), nullptr);
    EXPECT_FALSE(window_->isKeyboardVisible());
}

// The field low on a screen under a navigation bar (iphone35: the keyboard's top is at 158): its
// screen goes up just enough, unless a scrolling view holds it or the screen moved it itself when
// told the keyboard comes.
TEST_F(WindowTest, ContentHoldingACoveredFirstResponderGoesUpOverTheKeyboardAndBack) {
    enum class Holder { Screen, ScrollView, ScreenThatMovesIt };
    struct Case {
        const char* what;
        Holder holder;
        double fieldY;  // in the screen's view, which sits 44 points down
        bool raised;
    };
    // With the bar's 44 points and the field's height of 30, a field at 140 ends at 44 + 140 + 30
    // = 214, below the keyboard's top at 158. One at 70 ends at 144 and stays in sight even with
    // the 8 point margin, whose limit is 150. The covered field is therefore raised by 214 - 150 =
    // 64.
    const Case cases[] = {
        {"covered field", Holder::Screen, 140, true},
        {"field just above the keyboard", Holder::Screen, 70, false},
        {"field in a scrolling view", Holder::ScrollView, 140, false},
        {"screen that moves the field itself", Holder::ScreenThatMovesIt, 140, false},
    };
    auto& center = platform::NotificationCenter::defaultCenter();
    window_->setKeyboardHeight(Window::deviceKeyboardHeight());
    for (const auto& c : cases) {
        auto screen = ViewController::create();
        auto nav = ViewController::create<NavigationController>(screen);
        window_->setRootViewController(nav);
        auto field = View::make<Editable>(Rect(20, c.fieldY, 100, 30));
        if (c.holder == Holder::ScrollView) {
            // Fills the screen's view from its corner, so the field has the same place in the
            // window as in the first row, and the scrolling view is the one difference between
            // them.
            auto scroll = View::make<ScrollView>(screen->view()->bounds());
            scroll->addSubview(field);
            screen->view()->addSubview(scroll);
        } else {
            screen->view()->addSubview(field);
        }
        std::optional<platform::NotificationCenter::Token> token;
        // The screen's own answer to the notification puts the field's bottom at 44 + 10 + 30 =
        // 84, well clear of the keyboard. The row passes only if the window measures the field
        // after its observers have run; measured before, it would still seem covered.
        if (c.holder == Holder::ScreenThatMovesIt)
            token = center.addObserver(kKeyboardWillShowNotification,
                                       [&](const platform::Notification&) { field->setFrame(Rect(20, 10, 100, 30)); });
        // Worked out afresh at each call, since the field's place in the window changes when the
        // content is raised or the observer moves it.
        auto fieldBottom = [&] { return field->convertPointTo({0, field->bounds().maxY()}, nullptr).y; };
        // Both are taken before the keyboard shows, to prove later that the bar did not move with
        // the content and that resigning gives the screen its old bounds back.
        const Rect screenBounds = screen->view()->bounds();
        const Rect barFrame = nav->navigationBar().frame();

        ASSERT_TRUE(window_->makeFirstResponder(field.get())) << c.what;
        // A scrolling view is left to bring the field into sight itself.
        EXPECT_EQ(fieldBottom() <= window_->keyboardFrame().y(), c.holder != Holder::ScrollView) << c.what;
        EXPECT_EQ(window_->contentRaise() > 0, c.raised) << c.what;
        if (c.raised) {
            // Just enough, with a small margin; the touch follows; the bar stays.
            EXPECT_NEAR(fieldBottom(), window_->keyboardFrame().y() - 8, 1e-9) << c.what;
            // The middle of the 100 x 30 field, converted after the raise. Hitting the field there
            // shows that touches use the raised place and not the one from before.
            const Point mid = field->convertPointTo({50, 15}, nullptr);
            EXPECT_EQ(window_->contentView().hitTest(mid), field.get()) << c.what;
            EXPECT_EQ(nav->navigationBar().frame(), barFrame) << c.what;
        }
        window_->resignFirstResponder();
        // Back to exactly 0 in every row, also where nothing was raised. The window is shared by
        // the rows, so a remainder would shift the next row's field.
        EXPECT_EQ(window_->contentRaise(), 0.0) << c.what;
        if (c.holder != Holder::ScrollView) {
            EXPECT_EQ(screen->view()->bounds(), screenBounds) << c.what;
        }
        // Set in one row only. The observer refers to this pass's field, so leaving it registered
        // would let the next row's keyboard call it after that field's variable is gone.
        if (token) center.removeObserver(*token);
    }
}
