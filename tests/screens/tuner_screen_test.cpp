// The pattern the tuner screens share: pacing of the measurement requests on the virtual clock,
// results handed to the main loop, rounding and note texts, spelling by notation, the tuner
// delegate while visible, and the input-gain toggle with its route-change check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "dudir/frequency_and_pitch.h"
#include "platform/audio/audio_session.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/navigation_controller.h"
#include "screens/advanced_mode_view_controller.h"
#include "screens/easy_mode_view_controller.h"
#include "screens/note_spelling.h"
#include "screens/stage_mode_view_controller.h"
#include "tests/screens/screen_fixture.h"

using screentest::ScreenTest;

namespace {

// The smallest tuner screen: it records what it is told to show.
class ProbeScreen : public TunerScreen {
  public:
    const char* className() const override { return "ProbeScreen"; }
    void viewDidLoad() override {
        TunerScreen::viewDidLoad();
        sl = std::make_shared<ScreenLayout>();
        addToolbarButtons();
    }
    void viewDidAppear(bool animated) override {
        TunerScreen::viewDidAppear(animated);
        startTuning();
        updateGainIsSettable();
    }
    void viewDidDisappear(bool animated) override {
        TunerScreen::viewDidDisappear(animated);
        stopTuning();
    }
    struct Shown {
        float frequency;
        std::string pitch;
        float cents;
        bool valid;
    };
    std::vector<Shown> shown;
    bool drop = false;

  protected:
    void updateUIWithFrequency(float f, const std::string& p, float c, bool v) override {
        shown.push_back({f, p, c, v});
    }
    bool dropsResults() const override { return drop; }
    ui::Rect inputGainButtonFrame() const override { return {0, 60, 100, 100}; }
};

template <class T>
std::shared_ptr<TunerScreen> makeScreen() {
    return ui::ViewController::create<T>();
}

class TunerPattern : public ScreenTest {
  protected:
    std::shared_ptr<ProbeScreen> show() {
        auto s = ui::ViewController::create<ProbeScreen>();
        window().setRootViewController(s);
        turn();
        return s;
    }
    int requests() const { return static_cast<int>(services_->yinTimes.size()); }
};

}  // namespace

TEST_F(TunerPattern, FirstTickAsksAtOnceThenOnlyAfterMoreThanHalfASecond) {
    auto s = show();
    EXPECT_TRUE(s->isTuning());
    EXPECT_FALSE(s->lastTuning());
    run(0.01);  // the first tick
    ASSERT_EQ(requests(), 1);
    const platform::Nanos first = services_->yinTimes[0];
    EXPECT_EQ(*s->lastTuning(), first);
    run(0.50);  // the tick exactly 0.5 s later does not ask
    EXPECT_EQ(requests(), 1);
    run(0.01);
    ASSERT_EQ(requests(), 2);
    EXPECT_EQ(services_->yinTimes[1] - first, platform::secondsToNanos(0.51));
    // Over a longer run the requests keep that pace: one every 0.51 s.
    run(5.1);
    EXPECT_EQ(requests(), 12);
}

TEST_F(TunerPattern, DelegateOnlyWhileVisibleAndTheGateSurvivesAReappear) {
    auto s = show();
    EXPECT_EQ(services_->tunerDelegate().get(), static_cast<DudirDelegate*>(s.get()));
    run(0.01);
    ASSERT_EQ(requests(), 1);
    const platform::Nanos first = services_->yinTimes[0];
    // Presenting something over it: it disappears (timer stopped, delegate cleared).
    auto over = ui::ViewController::create<ui::ViewController>();
    s->presentViewController(over, false);
    turn();
    EXPECT_FALSE(s->isTuning());
    EXPECT_EQ(services_->tunerDelegate(), nullptr);
    run(0.2);
    EXPECT_EQ(requests(), 1);
    s->dismissViewController(false);
    turn();
    EXPECT_TRUE(s->isTuning());
    run(0.2);  // 0.41 s after the last request: still nothing
    EXPECT_EQ(requests(), 1);
    run(0.2);
    ASSERT_EQ(requests(), 2);
    EXPECT_EQ(services_->yinTimes[1] - first, platform::secondsToNanos(0.51));
}

TEST_F(TunerPattern, DisappearingLeavesAnotherScreensDelegateAlone) {
    auto a = show();
    // Another screen takes the tuner while this one is still up (a new root appears first).
    auto other = std::make_shared<ProbeScreen>();
    services_->setTunerDelegate(
        std::shared_ptr<DudirDelegate>(other, static_cast<DudirDelegate*>(other.get())));
    a->presentViewController(ui::ViewController::create<ui::ViewController>(), false);
    turn();
    EXPECT_EQ(services_->tunerDelegate().get(), static_cast<DudirDelegate*>(other.get()));
}

TEST_F(TunerPattern, ResultsAreShownOnTheMainLoopNeverOnTheMeasuringThread) {
    auto s = show();
    std::thread measuring([&] { s->didFinishYinTune(446.0f, -20.0f, true); });
    measuring.join();
    EXPECT_TRUE(s->shown.empty());  // nothing happened on the measuring thread
    turn();
    ASSERT_EQ(s->shown.size(), 1u);
    EXPECT_EQ(s->shown[0].pitch, "A4");
    EXPECT_EQ(s->shown[0].cents, 23.0f);  // 23.45 cents rounds to 23
    EXPECT_TRUE(s->shown[0].valid);
    EXPECT_EQ(s->lastPitch, 446.0f);
    EXPECT_EQ(s->lastCents, 23.0f);

    // Invalid, or valid without a frequency: last pitch and cents stay.
    struct Case {
        float f;
        bool valid;
        bool shownValid;
    } cases[] = {{-1.0f, false, false}, {0.0f, true, true}, {std::nanf(""), true, true}};
    for (const auto& c : cases) {
        s->didFinishYinTune(c.f, -60, c.valid);
        turn();
        EXPECT_EQ(s->shown.back().pitch, "");
        EXPECT_EQ(s->shown.back().cents, 0.0f);
        EXPECT_EQ(s->shown.back().valid, c.shownValid);
        EXPECT_EQ(s->lastPitch, 446.0f);
        EXPECT_EQ(s->lastCents, 23.0f);
    }
    // A screen that drops results (the Easy screen during a reference tone) shows nothing.
    s->drop = true;
    const auto count = s->shown.size();
    s->didFinishYinTune(440.0f, -20, true);
    turn();
    EXPECT_EQ(s->shown.size(), count);
}

TEST_F(TunerPattern, AResultOnItsWayIsStillShownAfterTheScreenWentAway) {
    std::weak_ptr<ProbeScreen> weak;
    {
        auto s = show();
        weak = s;
        s->didFinishYinTune(440.0f, -20, true);
        window().setRootViewController(ui::ViewController::create<ui::ViewController>());
    }
    EXPECT_FALSE(weak.expired());  // the posted result holds it
    auto held = weak.lock();
    turn();
    ASSERT_EQ(held->shown.size(), 1u);
    EXPECT_EQ(held->shown[0].pitch, "A4");
    held.reset();
    turn();
    EXPECT_TRUE(weak.expired());
}

TEST(TunerPatternRounding, CentsAreFloorOfErrorPlusAHalf) {
    struct Case {
        double error;
        float cents;
    } cases[] = {{2.5, 3},  {-2.5, -2}, {-2.6, -3}, {23.45, 23},
                 {0.49, 0}, {-0.5, 0},  {49.5, 50}, {-49.51, -50}};
    for (const auto& c : cases) EXPECT_EQ(TunerScreen::roundCents(c.error), c.cents) << c.error;
}

TEST_F(TunerPattern, ReadingsOfTheRealNoteTable) {
    auto& table = FrequencyAndPitch::sharedInstance();
    table.updatePitchesEqualTemperamentWithA440Freq(440.0f);
    struct Case {
        float f;
        const char* pitch;
        float cents;
        const char* letter;
        int octave;
    } cases[] = {
        {440.0f, "A4", 0, "A", 4},  {446.0f, "A4", 23, "A", 4}, {277.18f, "C#4", 0, "C#", 4},
        {261.63f, "C4", 0, "C", 4}, {246.94f, "B3", 0, "B", 3}, {466.16f, "Bb4", 0, "Bb", 4},
        {82.41f, "E2", 0, "E", 2},  {452.0f, "A4", 47, "A", 4},
    };
    for (const auto& c : cases) {
        auto r = TunerScreen::readingForResult(table, c.f, true);
        EXPECT_TRUE(r.valid && r.hasPitch) << c.f;
        EXPECT_EQ(r.pitch, c.pitch) << c.f;
        EXPECT_EQ(r.cents, c.cents) << c.f;
        EXPECT_EQ(r.noteLetter, c.letter) << c.f;
        EXPECT_EQ(r.octave, c.octave) << c.f;
    }
    auto invalid = TunerScreen::readingForResult(table, 440.0f, false);
    EXPECT_FALSE(invalid.valid);
    EXPECT_EQ(invalid.pitch, "");
    // Just above the top entry: Ab8 with the cents of the frequency. Beyond the tuner's range: shown
    // as silence, never as the top entry in tune.
    auto nearTop = TunerScreen::readingForResult(table, 6700.0f, true);
    EXPECT_TRUE(nearTop.valid && nearTop.hasPitch);
    EXPECT_EQ(nearTop.pitch, "Ab8");
    EXPECT_EQ(nearTop.cents, 14);
    for (float f : {7556.2f, 9083.8f, 15194.4f, 20.0f}) {
        auto beyond = TunerScreen::readingForResult(table, f, true);
        EXPECT_FALSE(beyond.valid) << f;
        EXPECT_FALSE(beyond.hasPitch) << f;
        EXPECT_EQ(beyond.pitch, "") << f;
    }
}

// One spelling for every screen: the notation in force, and each notation spelling the twelve notes
// as its row in "Settings & More" promises ("Display detected pitches as (C C♯ D E♭ E F F♯ G A♭ A
// B♭ B)" for Mixed), however they came spelled; what follows a name stays, other names stay whole.
TEST_F(TunerPattern, SpellingFollowsTheEffectiveNotation) {
    struct Case {
        std::int64_t notation, transposition;
        bool hasView;
        std::int64_t effective;
    } notations[] = {
        {0, 12, false, 0}, {0, 13, false, 0}, {0, 12, true, 0},  {0, 13, true, 2},
        {1, 13, true, 1},  {2, 12, false, 2}, {1, 12, false, 1},
    };
    for (const auto& c : notations) {
        UserChoices u;
        u.notation = c.notation;
        u.transpositionID = c.transposition;
        EXPECT_EQ(note_spelling::effectiveNotation(u, c.hasView), c.effective)
            << c.notation << " " << c.transposition << " " << c.hasView;
    }
    struct Row {
        std::int64_t notation;
        const char* shown;
    } rows[] = {
        {0, "C C♯ D E♭ E F F♯ G A♭ A B♭ B"},
        {1, "C C♯ D D♯ E F F♯ G G♯ A A♯ B"},
        {2, "C D♭ D E♭ E F G♭ G A♭ A B♭ B"},
    };
    for (const Row& r : rows)
        for (const char* scale : {"C C# D D# E F F# G G# A A# B", "C Db D Eb E F Gb G Ab A Bb B"})
            EXPECT_EQ(note_spelling::displayNotes(scale, r.notation), r.shown)
                << r.notation << " from " << scale;
    struct Spell {
        const char* pitch;
        std::int64_t notation;
        const char* out;
    } spells[] = {
        {"C#4", 0, "C#4"}, {"Bb3", 0, "Bb3"}, {"A#3", 0, "Bb3"}, {"Gb2", 0, "F#2"}, {"C#4", 1, "C#4"},
        {"Bb3", 1, "A#3"}, {"C#4", 2, "Db4"}, {"Bb3", 2, "Bb3"}, {"A4", 2, "A4"},   {"Eb5", 1, "D#5"},
        {"Cb4", 1, "Cb4"}, {"E#", 2, "E#"},   {"", 0, ""},       {"B", 2, "B"},     {"Bb4", 7, "Bb4"},
    };
    for (const auto& c : spells) EXPECT_EQ(note_spelling::spellNote(c.pitch, c.notation), c.out) << c.pitch;
    // A list keeps one blank between its notes, whatever stood between them.
    EXPECT_EQ(note_spelling::displayNotes("  D#2\tA2   Ab3 ", 0), "E♭2 A2 A♭3");
    EXPECT_EQ(note_spelling::displayNotes("", 1), "");
}

TEST_F(TunerPattern, NoteNameOnScreenUsesTheChosenTuningAndGlyphs) {
    auto s = show();
    std::int64_t stringTuning = -1;
    for (std::int64_t id = 1; id < 400 && stringTuning < 0; ++id)
        if (model().getViewInstrumentTuningByTuningID(id)) stringTuning = id;
    ASSERT_GT(stringTuning, 0);
    s->userChoices.notation = 0;
    s->userChoices.tuningID = stringTuning;
    s->userChoices.transpositionID = 13;
    EXPECT_EQ(s->noteNameForDisplay("C#4"), "D\u266D4");
    EXPECT_TRUE(s->vwInstTune.has_value());
    s->userChoices.tuningID = -1;  // no tuning: mixed stays mixed
    EXPECT_EQ(s->noteNameForDisplay("C#4"), "C\u266F4");
    EXPECT_FALSE(s->vwInstTune.has_value());
    s->userChoices.notation = 1;
    EXPECT_EQ(s->noteNameForDisplay("Bb3"), "A\u266F3");
}

TEST_F(TunerPattern, GainToggleTable) {
    struct Case {
        bool settable;
        float gain;
        bool succeeds;
        bool selectedBefore;
        std::vector<float> sets;
        bool selectedAfter;
        bool alert;
    } cases[] = {
        {true, 1.0f, true, true, {-1.0f}, false, false}, {true, 0.99f, true, false, {1.0f}, true, false},
        {true, 0.0f, true, false, {1.0f}, true, false},  {true, 0.5f, false, false, {1.0f}, false, false},
        {true, 1.0f, false, true, {-1.0f}, true, false}, {false, 0.5f, true, false, {}, false, true},
    };
    for (const auto& c : cases) {
        window_.reset();
        services_ = std::make_shared<screentest::FakeServices>();
        TunerServices::setCurrent(services_);
        services_->settable = true;
        auto s = show();
        ASSERT_TRUE(s->InputGainButton);
        EXPECT_FALSE(s->InputGainButton->isSelected());  // a new toggle starts unselected
        EXPECT_EQ(s->InputGainButton->frame(), ui::Rect(0, 60, 100, 100));
        EXPECT_EQ(s->InputGainButton->currentImage()->name(), "InputGainButton");
        s->InputGainButton->setSelected(c.selectedBefore);
        services_->settable = c.settable;
        services_->gain = c.gain;
        services_->setSucceeds = c.succeeds;
        EXPECT_TRUE(window().tapView("gain"));
        EXPECT_EQ(services_->setGains, c.sets) << c.gain;
        EXPECT_EQ(s->InputGainButton->isSelected(), c.selectedAfter) << c.gain;
        if (c.settable) {
            EXPECT_EQ(TunerScreen::lastReadInputGain(), c.gain);
        }
        ASSERT_EQ(window().currentAlert() != nullptr, c.alert);
        if (c.alert) {
            EXPECT_EQ(window().currentAlert()->title(), "Input Gain Unavailable");
            EXPECT_EQ(window().currentAlert()->message(),
                      "Current audio input does not allow changing of gain.");
            EXPECT_EQ(window().currentAlert()->buttonTitles(), std::vector<std::string>{"OK"});
        }
    }
}

TEST_F(TunerPattern, RouteChangeRechecksTheToggleOneSecondLaterOnTheMainThread) {
    services_->settable = false;
    auto s = show();
    EXPECT_FALSE(s->InputGainButton);
    services_->settable = true;
    std::thread other([] {
        platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    });
    other.join();
    run(0.99);
    EXPECT_FALSE(s->InputGainButton);
    run(0.02);
    ASSERT_TRUE(s->InputGainButton);
    EXPECT_EQ(s->InputGainButton->superview(), s->view().get());
    // Not settable any more: the toggle goes.
    services_->settable = false;
    platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    run(1.01);
    EXPECT_FALSE(s->InputGainButton);
    EXPECT_EQ(s->view()->viewWithName("gain"), nullptr);
}

TEST_F(TunerPattern, TheRouteObserverNeverOutlivesTheScreen) {
    const auto before = platform::NotificationCenter::defaultCenter().observerCount(
        platform::audio::kRouteChangeNotification);
    std::weak_ptr<ProbeScreen> weak;
    {
        auto s = show();
        weak = s;
        EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(
                      platform::audio::kRouteChangeNotification),
                  before + 1);
        platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
        turn();  // the delayed check is pending now
        window().setRootViewController(ui::ViewController::create<ui::ViewController>());
    }
    turn();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(
                  platform::audio::kRouteChangeNotification),
              before);
    // A change after the screen went, and the check still pending from before: nothing happens.
    platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    run(1.5);
}

TEST_F(TunerPattern, ToolbarSwapsScreensAndMoreDoesNothingUntilInstalled) {
    int pitches = 0, modes = 0;
    RootViewController::setPitchesFactory([&] {
        ++pitches;
        return ui::ViewController::create<RootViewController>();
    });
    RootViewController::setChooseModeFactory([&] {
        ++modes;
        return ui::ViewController::create<RootViewController>();
    });
    auto s = show();
    EXPECT_EQ(s->dudirModeButton->frame(), s->sl->dudirModeButtonRect);
    EXPECT_EQ(s->dudirModeButton->currentImage()->name(), "DudirModeButton");
    EXPECT_EQ(s->dudirModeButton->currentTitle(), "Select tuner mode");
    EXPECT_TRUE(s->dudirModeButton->currentTitleColor().isClear());
    EXPECT_EQ(s->pitchesButton->currentTitle(), "Choose instrument");
    EXPECT_EQ(s->moreButton->currentTitle(), "More");
    EXPECT_TRUE(window().tapView("toolbar.more"));
    EXPECT_EQ(window().rootViewController(), s);
    EXPECT_EQ(s->presentedViewController(), nullptr);
    EXPECT_TRUE(window().tapView("toolbar.pitches"));
    EXPECT_EQ(pitches, 1);
    run(0.6);
    show();
    EXPECT_TRUE(window().tapView("toolbar.mode"));
    EXPECT_EQ(modes, 1);
    EXPECT_TRUE(window().isTransitioning());
    run(0.6);
}

TEST_F(TunerPattern, MorePresentsWhatIsInstalledWithTheBarAppearance) {
    auto s = show();
    auto presented = ui::ViewController::create<ui::ViewController>();
    TunerScreen::setMoreFactory([&] { return presented; });
    EXPECT_TRUE(window().tapView("toolbar.more"));
    TunerScreen::setMoreFactory(nullptr);
    run(0.5);
    EXPECT_EQ(s->presentedViewController(), presented);
    EXPECT_FALSE(s->isTuning());  // presenting makes the tuner screen disappear
    EXPECT_EQ(ui::NavigationBarAppearance::shared().barTintColor, ui::Color::rgb255(33, 33, 33));
    EXPECT_EQ(ui::NavigationBarAppearance::shared().titleTextColor, ui::Color::rgb255(244, 244, 244));
    EXPECT_EQ(ui::NavigationBarAppearance::shared().tintColor, ui::Color::rgb255(139, 206, 232));
    EXPECT_EQ(ui::BarButtonItemAppearance::shared().titleColor, ui::Color::rgb255(139, 206, 232));
}

// A form sheet on a pad (the update screen) leaves the tuner screen in sight under it, so the
// screen keeps measuring there and after the sheet goes; on a phone the same sheet covers the
// screen, which stops until it is back.
TEST_F(TunerPattern, ATunerScreenKeepsMeasuringUnderASheetOnAPad) {
    using Make = std::shared_ptr<TunerScreen> (*)();
    struct Screen {
        const char* name;
        Make make;
    } screens[] = {
        {"Easy", &makeScreen<EasyModeViewController>},
        {"Advanced", &makeScreen<AdvancedModeViewController>},
        {"Stage", &makeScreen<StageModeViewController>},
    };
    struct Device {
        const char* name;
        bool keepsMeasuring;
    } devices[] = {{"ipad", true}, {"ipad-retina", true}, {"iphone", false}, {"iphone6", false}};
    for (const Device& d : devices) {
        for (const Screen& sc : screens) {
            SCOPED_TRACE(std::string(sc.name) + " on " + d.name);
            ui::ScopedDevice device(*ui::DeviceConfig::preset(d.name));
            window_ = std::make_unique<ui::Window>();
            window_->makeKeyAndVisible();
            services_->yinTimes.clear();
            auto s = sc.make();
            window().setRootViewController(s);
            turn();
            run(0.02);
            ASSERT_EQ(requests(), 1);
            auto sheet = ui::ViewController::create<ui::NavigationController>(
                ui::ViewController::create<ui::ViewController>());
            sheet->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
            s->presentViewController(sheet, true);
            run(2.0);
            EXPECT_EQ(s->presentedViewController(), sheet);
            EXPECT_EQ(s->isTuning(), d.keepsMeasuring);
            EXPECT_EQ(services_->tunerDelegate().get(),
                      d.keepsMeasuring ? static_cast<DudirDelegate*>(s.get()) : nullptr);
            // Three more requests in the 2 s at one every 0.51 s, or none at all.
            EXPECT_EQ(requests(), d.keepsMeasuring ? 4 : 1);
            sheet->topViewController()->dismissViewController(true);
            run(0.5);
            EXPECT_EQ(s->presentedViewController(), nullptr);
            EXPECT_TRUE(s->isTuning());
            EXPECT_EQ(services_->tunerDelegate().get(), static_cast<DudirDelegate*>(s.get()));
            const int before = requests();
            run(1.1);
            EXPECT_GE(requests(), before + 2);
            window_.reset();
            turn();
        }
    }
}

// Only the Advanced screen shows the input level as it comes (its meter): each screen says so as it
// begins tuning, also when one replaces another and when one comes back from under a sheet, so the
// tuner takes the input as it comes only for the meter.
TEST_F(TunerPattern, OnlyTheAdvancedScreenSaysItShowsTheInputLevel) {
    const struct {
        const char* name;
        std::shared_ptr<TunerScreen> (*make)();
        bool showsLevel;
    } screens[] = {
        {"Stage", &makeScreen<StageModeViewController>, false},
        {"Advanced", &makeScreen<AdvancedModeViewController>, true},
        {"Easy", &makeScreen<EasyModeViewController>, false},
        {"Advanced again", &makeScreen<AdvancedModeViewController>, true},
    };
    ui::ScopedDevice device(*ui::DeviceConfig::preset("iphone"));
    for (const auto& sc : screens) {
        SCOPED_TRACE(sc.name);
        auto s = sc.make();
        window().setRootViewController(s);
        turn();
        run(0.1);
        ASSERT_FALSE(services_->levelShown.empty());
        EXPECT_EQ(services_->levelShown.back(), sc.showsLevel);
        // Covered by a sheet (a phone stops tuning) and back: said again.
        const std::size_t said = services_->levelShown.size();
        auto sheet = ui::ViewController::create<ui::NavigationController>(ui::ViewController::create<ui::ViewController>());
        sheet->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        s->presentViewController(sheet, false);
        run(0.5);
        // Nothing tunes under the sheet: no meter needs the input.
        ASSERT_GT(services_->levelShown.size(), said);
        EXPECT_FALSE(services_->levelShown.back());
        const std::size_t covered = services_->levelShown.size();
        sheet->topViewController()->dismissViewController(false);
        run(0.5);
        ASSERT_GT(services_->levelShown.size(), covered);
        EXPECT_EQ(services_->levelShown.back(), sc.showsLevel);
    }
}

// While the audio device hears nothing, each tuner screen says why where its note shows, in the
// colours of its look, over the screen's pictures; the message changes and goes as the device's
// notification tells, on every device class. A screen that hears has no message at all.
TEST_F(TunerPattern, EachTunerScreenSaysWhyNothingIsHeardWhereItsNoteShows) {
    using Problem = AudioDevice::InputProblem;
    const ui::Color light = ui::Color::rgb255(244, 244, 244), blue = ui::Color::rgb255(0, 81, 117);
    const struct {
        const char* name;
        std::int64_t mode;
        std::shared_ptr<TunerScreen> (*make)();
        const char* note;
        ui::Color text;
    } screens[] = {
        {"Easy", DudirModeEasy, &makeScreen<EasyModeViewController>, "easyNeedle.noteName", light},
        {"Advanced", DudirModeAdvanced, &makeScreen<AdvancedModeViewController>, "needle.note", light},
        {"Stage", DudirModeStage, &makeScreen<StageModeViewController>, "stage.note", light},
        {"Stage bright", DudirModeStageBright, &makeScreen<StageModeViewController>, "stage.note", blue},
    };
    auto post = [] {
        platform::NotificationCenter::defaultCenter().post(AudioDevice::kInputProblemChangedNotification);
    };
    for (const char* deviceName : {"iphone", "iphone35", "ipad"}) {
        ui::ScopedDevice device(*ui::DeviceConfig::preset(deviceName));
        window_.reset();  // a window of this device's size
        for (const auto& sc : screens) {
            SCOPED_TRACE(std::string(deviceName) + " " + sc.name);
            model().updateUserChoicesWithDudirMode(sc.mode);
            services_->problem = Problem::None;
            auto hearing = sc.make();
            window().setRootViewController(hearing);
            turn();
            EXPECT_FALSE(hearing->inputMessageLabel);
            EXPECT_EQ(hearing->view()->viewWithName("tuner.inputMessage"), nullptr);

            services_->problem = Problem::NoSoundServer;
            auto s = sc.make();
            window().setRootViewController(s);
            turn();
            ASSERT_TRUE(s->inputMessageLabel);
            const ui::Label& l = *s->inputMessageLabel;
            EXPECT_EQ(l.text(), "No sound server");
            EXPECT_FALSE(l.isHidden());
            EXPECT_EQ(l.textColor(), sc.text);
            // In the middle of the note's place, whole on the screen, drawn after (over) the views
            // that hold the note.
            const ui::View* note = s->view()->viewWithName(sc.note);
            ASSERT_NE(note, nullptr);
            const ui::Point middle = note->convertPointTo(note->bounds().center(), s->view().get());
            EXPECT_NEAR(l.frame().midX(), middle.x, 1);
            EXPECT_NEAR(l.frame().midY(), middle.y, 1);
            const ui::Rect screen = s->view()->bounds(), f = l.frame();
            EXPECT_TRUE(f.minX() >= screen.minX() && f.maxX() <= screen.maxX() && f.minY() >= screen.minY() &&
                        f.maxY() <= screen.maxY())
                << f.minX() << "," << f.minY() << " " << f.width() << "x" << f.height() << " in "
                << screen.width() << "x" << screen.height();
            EXPECT_GE(l.frame().width(), l.intrinsicTextSize().width);
            const auto& views = s->view()->subviews();
            const auto at = [&](const ui::View* v) {
                while (v && v->superview() != s->view().get()) v = v->superview();
                return std::find_if(views.begin(), views.end(), [v](const auto& p) { return p.get() == v; }) -
                       views.begin();
            };
            EXPECT_GT(at(&l), at(note));

            services_->problem = Problem::NoMicrophone;
            post();
            turn();
            EXPECT_EQ(l.text(), "No microphone");
            EXPECT_FALSE(l.isHidden());
            EXPECT_NEAR(l.frame().midX(), middle.x, 1);
            services_->problem = Problem::None;
            post();
            turn();
            EXPECT_TRUE(l.isHidden());
            services_->problem = Problem::NoSoundServer;
            post();
            turn();
            EXPECT_FALSE(l.isHidden());
        }
    }
}
