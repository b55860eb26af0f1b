// The mode chooser: marking of the saved mode, a tap saves at once and switches 0.1 s later, Done,
// the fallback for a refused write, taps that come too late, the first-launch instructions and the
// title font.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ui/alert_view.h"
#include "platform/ui/navigation_controller.h"
#include "screens/mode_view_controller.h"
#include "screens/tuner_screens.h"
#include "tests/screens/screen_fixture.h"

using screentest::ScreenTest;
using ui::Rect;

namespace {

// Adds the mode chooser to the shared screen fixture, which supplies the window, the model and the
// virtual clock.
class ModeChooser : public ScreenTest {
  protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        installScreenFactories();
    }
    // Stores the mode before the chooser is made, because the chooser marks its button from the
    // saved choice. The caller gets a shared pointer and so keeps the chooser alive even after the
    // window has dropped it.
    std::shared_ptr<ModeViewController> show(std::int64_t savedMode, bool firstLaunch = false) {
        model().updateUserChoicesWithDudirMode(savedMode);
        auto c = firstLaunch ? ModeViewController::createFirstLaunch()
                             : ui::ViewController::create<ModeViewController>();
        window().setRootViewController(c);
        turn();
        return c;
    }
    std::string rootClass() { return window().rootViewController()->className(); }
    std::int64_t savedMode() { return model().getUserChoices().dudirMode; }
    // Time left in the running transition on the virtual clock, or 0 when there is none. Its
    // length tells a flip from a cross-dissolve.
    double transitionSeconds() {
        auto end = window().transitionEnd();
        return end ? platform::nanosToSeconds(*end - clock_->now()) : 0;
    }
};

}  // namespace

TEST_F(ModeChooser, MarksTheSavedMode) {
    // Both -1 and 9, a number without a button, fall back to Advanced.
    struct Case {
        std::int64_t saved;
        const char* selected;
    } cases[] = {{-1, "mode.advanced"}, {1, "mode.advanced"},    {2, "mode.stage"},
                 {3, "mode.easy"},      {4, "mode.stagebright"}, {9, "mode.advanced"}};
    for (const auto& c : cases) {
        auto m = show(c.saved);
        // Counting catches a chooser that marks two buttons, or none, which the name check alone
        // would let pass.
        int selected = 0;
        for (const auto& b :
             {m->advModeButton, m->stageModeButton, m->easyModeButton, m->stageModeBrightButton}) {
            if (b->isSelected()) {
                ++selected;
                EXPECT_EQ(b->name(), c.selected) << c.saved;
            }
        }
        EXPECT_EQ(selected, 1) << c.saved;
    }
}

TEST_F(ModeChooser, ATapSavesAtOnceAndSwitchesATenthOfASecondLater) {
    // The two stage buttons open the same controller class, so only the saved number, 2 or 4,
    // tells them apart.
    struct Case {
        const char* button;
        std::int64_t mode;
        const char* screen;
    } cases[] = {{"mode.advanced", 1, "AdvancedModeViewController"},
                 {"mode.stage", 2, "StageModeViewController"},
                 {"mode.easy", 3, "EasyModeViewController"},
                 {"mode.stagebright", 4, "StageModeViewController"}};
    for (const auto& c : cases) {
        // Starts from -1 so that the saved mode checked after the tap cannot be left over from the
        // case before.
        auto m = show(-1);
        ASSERT_TRUE(window().tapView(c.button));
        EXPECT_EQ(savedMode(), c.mode);  // before any switch
        // The two runs of 0.09 s and 0.02 s lie on either side of the 0.1 s delay. The switch
        // happens inside the second one, which ends at 0.11 s.
        run(0.09);
        EXPECT_EQ(rootClass(), "ModeViewController");
        run(0.02);
        EXPECT_EQ(rootClass(), c.screen);
        EXPECT_NEAR(transitionSeconds(), 0.49, 1e-9);  // a 0.5 s flip that began 0.01 s ago
        // Lets the flip, with 0.49 s to go, finish before the next case installs a new root.
        run(0.5);
    }
}

TEST_F(ModeChooser, DoneSavesTheMarkedModeAndNothingMarkedMeansEasy) {
    auto m = show(-1);
    ASSERT_TRUE(window().tapView("done"));  // Advanced is marked at the first launch
    EXPECT_EQ(savedMode(), 1);
    EXPECT_EQ(rootClass(), "AdvancedModeViewController");
    // The whole flip is still ahead: Done switches at once, without the 0.1 s delay of a mode
    // button.
    EXPECT_NEAR(transitionSeconds(), 0.5, 1e-9);
    run(0.6);

    m = show(2);
    for (const auto& b : {m->advModeButton, m->stageModeButton, m->easyModeButton, m->stageModeBrightButton})
        b->setSelected(false);
    m->doneButtonTap();
    // The saved mode was 2, so the 3 comes from nothing being marked and not from the old choice.
    EXPECT_EQ(savedMode(), 3);
    EXPECT_EQ(rootClass(), "EasyModeViewController");
    EXPECT_NEAR(transitionSeconds(), 0.5, 1e-9);
}

TEST_F(ModeChooser, ARefusedWriteOpensEasyWithACrossDissolve) {
    // Turns the model's error report into an alert on the window, where the test can look for it.
    DataModel::setAlertPresenter([](const std::string& t, const std::string& msg, const std::string& b) {
        ui::AlertView::make(t, msg, b)->show();
    });
    // Has to come before the database is closed, since it stores the mode that the chooser marks.
    auto m = show(2);
    model().closeDB();  // every write fails now and the choices read back as zeros
    m->doneButtonTap();
    EXPECT_EQ(rootClass(), "EasyModeViewController");
    // A quarter of a second instead of the half-second flip shows that the fallback path was
    // taken.
    EXPECT_NEAR(transitionSeconds(), 0.25, 1e-9);
    ASSERT_NE(window().currentAlert(), nullptr);
    EXPECT_EQ(window().currentAlert()->title(), "Error saving");
    model().openDB();
    // The presenter is static, so it would otherwise stay installed for the tests that follow.
    DataModel::setAlertPresenter(nullptr);
}

TEST_F(ModeChooser, LateTapsOnAReplacedChooserDoNothing) {
    // The block below limits the life of the local pointer. Once it ends, the chooser can only be
    // kept alive by the window, the transition or delayed work.
    std::weak_ptr<ModeViewController> weak;
    {
        auto m = show(-1);
        weak = m;
        // Two taps inside 0.1 s: the last marking wins, and only one switch happens.
        m->advModeButtonTap();
        // Counting from the first tap, the second comes at 0.05 s. The first delayed Done fires at
        // 0.1 s and takes Stage, the button marked by then. The second is due at 0.15 s, inside
        // the later run that ends at 0.21 s.
        run(0.05);
        m->stageModeButtonTap();
        EXPECT_EQ(savedMode(), 2);
        run(0.06);
        EXPECT_EQ(rootClass(), "StageModeViewController");
        auto stage = window().rootViewController();
        run(0.1);  // the second delayed Done finds the chooser replaced
        // Compares the instance, not the class: a second switch would put up another Stage screen
        // with the same class name.
        EXPECT_EQ(window().rootViewController(), stage);
        EXPECT_EQ(savedMode(), 2);
    }
    // The flip began at 0.1 s and lasts 0.5 s, so this runs past its end before the chooser is
    // expected to be gone.
    run(0.5);
    EXPECT_TRUE(weak.expired());

    // A tap and then Done at once: Done switches, the delayed one does nothing more.
    auto m = show(-1);
    m->easyModeButtonTap();
    m->doneButtonTap();
    EXPECT_EQ(savedMode(), 3);
    auto easy = window().rootViewController();
    EXPECT_EQ(rootClass(), "EasyModeViewController");
    // Goes past the 0.1 s delay of the earlier tap, so its Done has had its chance to switch
    // again.
    run(0.2);
    EXPECT_EQ(window().rootViewController(), easy);
}

TEST_F(ModeChooser, FirstLaunchPresentsTheInstructionsOnce) {
    int made = 0;
    // The factory is static and captures a local by reference, so it must be cleared before this
    // test returns.
    ModeViewController::setInstructionsFactory([&] {
        ++made;
        return ui::ViewController::create<ui::ViewController>();
    });
    auto m = show(-1, true);
    // The flag is already down here, because show() has let the chooser appear and present the
    // instructions.
    EXPECT_FALSE(m->isFirstLaunch());
    EXPECT_EQ(made, 1);
    ASSERT_NE(m->presentedViewController(), nullptr);
    EXPECT_EQ(ui::NavigationBarAppearance::shared().barTintColor, ui::Color::black());
    m->dismissViewController(false);
    turn();
    // Showing and dismissing an unrelated controller brings the chooser back into view twice in
    // all, and the instructions must still have been made just once.
    m->presentViewController(ui::ViewController::create<ui::ViewController>(), false);
    turn();
    m->dismissViewController(false);
    turn();
    EXPECT_EQ(made, 1);
    ModeViewController::setInstructionsFactory(nullptr);
    // A chooser from the mode button presents nothing.
    auto plain = show(3);
    EXPECT_EQ(plain->presentedViewController(), nullptr);
}

TEST_F(ModeChooser, Layout) {
    // The right-hand columns mirror the left margin. On the iPhone 568 - 269 = 299, and 299 + 229
    // leaves 40 points; on the iPad 512 + 458 leaves 54 of 1024. The titles are centred: 284 - 120
    // is half the screen less half the label.
    struct Case {
        const char* device;
        Rect adv, stage, bright, easy, done, title;
        double fontSize;
    } cases[] = {
        {"iphone",
         {40, 60, 229, 118},
         {40, 190, 229, 118},
         {568 - 269, 190, 229, 118},
         {568 - 269, 60, 229, 118},
         {568 - 139, 21, 139, 38},
         {284 - 120, 20, 240, 30},
         16},
        {"iphone35",
         {11, 60, 229, 118},
         {11, 190, 229, 118},
         {480 - 240, 190, 229, 118},
         {480 - 240, 60, 229, 118},
         {480 - 139, 21, 139, 38},
         {240 - 120, 20, 240, 30},
         16},
        {"ipad",
         {54, 140, 458, 236},
         {54, 428, 458, 236},
         {1024 - 512, 428, 458, 236},
         {1024 - 512, 140, 458, 236},
         {1024 - 139, 32, 139, 38},
         {512 - 240, 20, 480, 60},
         28},
    };
    for (const auto& c : cases) {
        ui::ScopedDevice device(*ui::DeviceConfig::preset(c.device));
        auto m = ui::ViewController::create<ModeViewController>();
        // Called for its effect: the view has to be loaded before the buttons and labels are read.
        m->view();
        EXPECT_EQ(m->advModeButton->frame(), c.adv) << c.device;
        EXPECT_EQ(m->stageModeButton->frame(), c.stage) << c.device;
        EXPECT_EQ(m->stageModeBrightButton->frame(), c.bright) << c.device;
        EXPECT_EQ(m->easyModeButton->frame(), c.easy) << c.device;
        EXPECT_EQ(m->doneButton->frame(), c.done) << c.device;
        EXPECT_EQ(m->dudirModeLabel->frame(), c.title) << c.device;
        EXPECT_EQ(m->advModeButton->titleFont().size(), c.fontSize);
        EXPECT_EQ(m->advModeButton->titleFont().name(), "HelveticaNeue-Thin");
        EXPECT_FALSE(m->advModeButton->adjustsImageWhenHighlighted());
        // Pictures for the iPad carry this suffix in their names.
        const std::string pad = std::string(c.device) == "ipad" ? "-iPad" : "";
        EXPECT_EQ(m->easyModeButton->imageForState(ui::StateSelected)->name(), "EasyButton_selected" + pad);
        EXPECT_EQ(m->view()->backgroundColor(), ui::Color::rgb255(33, 33, 33));
    }
    // Built after the loop, when no preset is in force, for the properties that are checked once
    // only.
    auto m = ui::ViewController::create<ModeViewController>();
    m->view();
    EXPECT_EQ(m->dudirModeLabel->text(), "Dudir Mode");
    EXPECT_EQ(m->doneButton->currentTitle(), "Done");
    EXPECT_EQ(m->doneButton->titleEdgeInsets(), (ui::EdgeInsets{-8, 0, 0, 24}));
    EXPECT_EQ(m->doneButton->contentHorizontalAlignment(), ui::ContentHorizontalAlignment::Right);
    EXPECT_EQ(m->advModeButton->titleEdgeInsets(), (ui::EdgeInsets{-100, -300, 0, 0}));
    EXPECT_EQ(m->easyModeButton->titleEdgeInsets(), (ui::EdgeInsets{-100, -165, 0, 0}));
    EXPECT_EQ(m->preferredStatusBarStyle(), 1);
}

TEST_F(ModeChooser, TitleFontFollowsTheFirstPreferredLanguage) {
    const char* saved = std::getenv("LANGUAGE");
    // Copied because the setenv() calls below may overwrite the storage that getenv() returned.
    // Afterwards the old pointer serves only to tell whether the variable was set.
    std::string keep = saved ? saved : "";
    // Only the first language in the list counts: "ru:en" gives JuraBook, while "de:ru" gives the
    // font used for English.
    struct Case {
        const char* language;
        const char* device;
        const char* font;
        double size;
    } cases[] = {{"ru", "iphone", "JuraBook", 24},
                 {"ru:en", "ipad", "JuraBook", 36},
                 {"en", "iphone", "IsbitPro-Light", 20},
                 {"de:ru", "ipad", "IsbitPro-Light", 30}};
    for (const auto& c : cases) {
        // Set before the chooser is created, so that its title is built under this language.
        setenv("LANGUAGE", c.language, 1);
        ui::ScopedDevice device(*ui::DeviceConfig::preset(c.device));
        auto m = ui::ViewController::create<ModeViewController>();
        m->view();
        EXPECT_EQ(m->dudirModeLabel->font().name(), c.font) << c.language;
        EXPECT_EQ(m->dudirModeLabel->font().size(), c.size) << c.language;
    }
    // A variable that was not set is removed again and not left as an empty string, so later tests
    // see the environment as it was.
    if (saved)
        setenv("LANGUAGE", keep.c_str(), 1);
    else
        unsetenv("LANGUAGE");
}
