// The Easy screen's instrument panel over the shipped catalogue: the three modes, target spelling
// under transposition, the wind pairs and wrapping, the string highlight, the play button, the
// reference tone's file, and tunings whose pitch list or tone file is missing.
#include "screens/easy_instrument_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/io_unit.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/device.h"
#include "sqdb/sq_database.h"
#include "tests/screens/catalogue_path.h"
#include "tests/support/stereo_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using ui::DeviceConfig;
using ui::Rect;
using ui::ScopedDevice;

namespace {

using screentest::catalogue;

constexpr std::int64_t kGuitarStandard = 3;  // E2 A2 D3 G3 B3 E4, one of the flat-spelled tunings
constexpr std::int64_t kOpenEMinor = 9;      // E2 B2 E3 G3 B3 E4, not one of them
constexpr std::int64_t kOpenGMinor = 6;      // D2 G2 D3 G3 Bb3 D4
constexpr std::int64_t kOpenA = 15;          // E2 A2 E3 A3 C#4 E4
constexpr std::int64_t kGuitar12 = 26;       // twelve strings, 7.5 points apart
constexpr std::int64_t kClarinetBb = 110;    // a wind tuning two half steps down, target Bb4
constexpr std::int64_t kDownHalfStep = 13;
constexpr std::int64_t kNoTransposition = 12;
constexpr std::int64_t kCapo7 = 5;        // +7 half steps
constexpr std::int64_t kUpHalfStep = 11;  // +1 half step
constexpr std::int64_t kCapo2 = 10;       // +2 half steps
constexpr std::int64_t kEqual = 1;
constexpr std::int64_t kQuarterCommaMeantone = 10;  // A = 0; every fifth a quarter syntonic comma narrow

const Rect kPhonePanel(0, 0, 175, 284);
const Rect kPadPanel(0, 0, 350, 568);

class EasyPanel : public testing::Test {
  protected:
    void SetUp() override {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        loop.bindToCurrentThread();
        if (!fs::exists(catalogue())) DUDIR_MISSING() << "no built catalogue at " << catalogue();
        model_ = std::make_unique<DataModel>(catalogue());
        pitches_ = std::make_unique<FrequencyAndPitch>(*model_);
    }
    void TearDown() override {
        view_.reset();
        platform::MainLoop::main().resetForTesting();
    }
    void choose(std::int64_t tuning, std::int64_t transposition = kNoTransposition) {
        model_->updateUserChoicesWithTuningID(tuning);
        model_->updateUserChoicesWithTranspositionID(transposition);
    }
    // The panel as the Easy screen brings it up: made (it builds itself), rebuilt and set up when
    // the screen will appear, and set up again when it did appear.
    EasyInstrumentView& appear(const Rect& frame = kPhonePanel) {
        view_ = ui::View::make<EasyInstrumentView>(frame);
        view_->setDataModel(model_.get());
        view_->setPitchTable(pitches_.get());
        view_->doInit();
        view_->viewWillAppear();
        view_->updateUIForTuningID();
        return *view_;
    }
    // Steps the stepper up to `value` as touches would.
    void stepTo(double value) {
        for (int i = 0; i < 20 && view_->myStringStepper->value() != value; ++i)
            view_->myStringStepper->increment();
        ASSERT_EQ(view_->myStringStepper->value(), value);
    }
    bool shown(const std::shared_ptr<ui::View>& v) const {
        return v && !v->isHidden() && v->superview() == view_.get();
    }
    std::string icon() const {
        auto& i = view_->easyInstrumentsIconsView;
        return i && i->image() ? i->image()->name() : std::string();
    }
    bool haveTones() const {
        return platform::Bundle::main().pathForResource("Guitar_E2", "m4a").has_value();
    }

    std::unique_ptr<DataModel> model_;
    std::unique_ptr<FrequencyAndPitch> pitches_;
    std::shared_ptr<EasyInstrumentView> view_;
};

}  // namespace

TEST_F(EasyPanel, ModesShowTheirWidgets) {
    struct Case {
        const char* mode;
        std::int64_t tuning;
        const char* icon;
        bool highlight, stepper, play, windLabels, target, caption;
    } cases[] = {
        {"chromatic", -1, "Icons_Chromatic@2x", false, false, false, false, false, true},
        {"string", kGuitarStandard, "Icons_Guitar@2x", true, true, true, false, true, false},
        {"wind", kClarinetBb, "Icons_Wind@2x", false, true, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        choose(c.tuning);
        EasyInstrumentView& v = appear();
        EXPECT_EQ(icon(), c.icon);
        EXPECT_EQ(shown(v.easyInstrumentStringHighlight), c.highlight);
        EXPECT_EQ(shown(v.myStringStepper), c.stepper);
        EXPECT_EQ(shown(v.stringPlayButton), c.play);
        for (const auto& l : {v.windInstPlayLabelTop, v.windInstPlayLabelBottom, v.windInstHearLabelTop,
                              v.windInstHearLabelBottom})
            EXPECT_EQ(shown(l), c.windLabels);
        EXPECT_EQ(shown(v.targetLabel), c.target);
        EXPECT_EQ(shown(v.chromaticLabel), c.caption);
        EXPECT_EQ(v.chromaticLabel->text(), "Instrument Tunings");
        EXPECT_EQ(v.windInstPlayLabelBottom->text(), "INSTRUMENT");
        EXPECT_EQ(v.windInstHearLabelBottom->text(), "CONCERT");
        if (c.tuning == -1) {
            EXPECT_EQ(v.targetLabel->text(), "");
            EXPECT_EQ(v.subviews().back(), v.chromaticLabel);  // brought to the front
        }
        // Rebuilding leaves one set of widgets.
        const std::size_t count = v.subviews().size();
        v.doInit();
        v.viewWillAppear();
        v.updateUIForTuningID();
        EXPECT_EQ(v.subviews().size(), count);
        EXPECT_EQ(icon(), c.icon);
        EXPECT_TRUE(v.bgView->isOpaque());
        EXPECT_EQ(v.bgView->backgroundColor(), ui::Color::rgb255(82, 79, 74));
    }
    // The controls' pictures of string and wind mode.
    choose(kGuitarStandard);
    EXPECT_EQ(appear().easyInstrumentPanelsView->image()->name(), "EasyInstrumentPanels_string@2x");
    choose(kClarinetBb);
    EXPECT_EQ(appear().easyInstrumentPanelsView->image()->name(), "EasyInstrumentPanels_wind@2x");
    // A retina iPad takes the "-iPad@2x" pictures.
    ScopedDevice device(*DeviceConfig::preset("ipad-retina"));
    choose(kGuitarStandard);
    appear(kPadPanel);
    EXPECT_EQ(icon(), "Icons_Guitar-iPad@2x");
}

TEST_F(EasyPanel, StringTargetUnderTransposition) {
    struct Case {
        std::int64_t tuning, transposition;
        double string;
        const char* target;
    } cases[] = {
        {kGuitarStandard, kNoTransposition, 1, "E2"},
        {kOpenGMinor, kNoTransposition, 5, "B♭3"},
        {kOpenA, kNoTransposition, 5, "C♯4"},
        // Tuned down a half step, Mixed reads every string tuning in flats, as the tuner then names
        // the notes played.
        {kGuitarStandard, kDownHalfStep, 5, "B♭3"},
        {kGuitarStandard, kDownHalfStep, 4, "G♭3"},
        {kGuitarStandard, kDownHalfStep, 1, "E♭2"},
        {kOpenEMinor, kDownHalfStep, 5, "B♭3"},
        {kOpenEMinor, kDownHalfStep, 4, "G♭3"},
        // Other transpositions are spelled as the Mixed row says (C C♯ D E♭ E F F♯ G A♭ A B♭ B).
        {kGuitarStandard, kUpHalfStep, 2, "B♭2"},
        {kGuitarStandard, kUpHalfStep, 3, "E♭3"},
        {kGuitarStandard, kUpHalfStep, 4, "A♭3"},
        {kOpenEMinor, kCapo7, 3, "B3"},
        {kGuitarStandard, kCapo7, 1, "B2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tuning) + "/" + std::to_string(c.transposition) + " string " +
                     std::to_string(c.string));
        choose(c.tuning, c.transposition);
        EasyInstrumentView& v = appear();
        stepTo(c.string);
        EXPECT_EQ(v.targetLabel->text(), std::string("Your target is\n") + c.target);
        EXPECT_EQ(v.targetLabel->numberOfLines(), 2);
        // The play button under every transposition: the tone sounds the transposed target.
        EXPECT_TRUE(shown(v.stringPlayButton));
    }
}

// All Sharps or All Flats chosen: the target follows it, transposed or not; under Mixed the spelling
// above holds.
TEST_F(EasyPanel, StringTargetFollowsTheNotationChosen) {
    struct Case {
        std::int64_t tuning, transposition, notation;
        double string;
        const char* target;
    } cases[] = {
        {kGuitarStandard, kDownHalfStep, 1, 1, "D♯2"},  // not E♭2 under All Sharps
        {kGuitarStandard, kDownHalfStep, 0, 1, "E♭2"},   {kOpenGMinor, kNoTransposition, 1, 5, "A♯3"},
        {kOpenGMinor, kNoTransposition, 0, 5, "B♭3"},    {kOpenA, kNoTransposition, 2, 5, "D♭4"},
        {kOpenEMinor, kDownHalfStep, 2, 5, "B♭3"},       {kGuitarStandard, kUpHalfStep, 2, 2, "B♭2"},
        {kGuitarStandard, kNoTransposition, 1, 1, "E2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tuning) + "/" + std::to_string(c.transposition) + " notation " +
                     std::to_string(c.notation) + " string " + std::to_string(c.string));
        choose(c.tuning, c.transposition);
        model_->updateUserChoicesWithNotation(c.notation);
        EasyInstrumentView& v = appear();
        stepTo(c.string);
        EXPECT_EQ(v.targetLabel->text(), std::string("Your target is\n") + c.target);
    }
}

TEST_F(EasyPanel, WindPairsAndWrapping) {
    choose(kClarinetBb);
    EasyInstrumentView& v = appear();
    auto& stepper = *v.myStringStepper;
    EXPECT_EQ(stepper.value(), 3);
    EXPECT_EQ(stepper.minimumValue(), 0);
    EXPECT_EQ(stepper.maximumValue(), 11);
    EXPECT_TRUE(stepper.wraps());
    // After appearing: C fingered, B♭/A♯ sounding (flat first), the tuning's own target below.
    EXPECT_EQ(v.windInstPlayLabelTop->text(), "C");
    EXPECT_EQ(v.windInstHearLabelTop->text(), "B♭/A♯");
    EXPECT_EQ(v.targetLabel->text(), "Your target is\nB♭4");

    struct Step {
        bool up;
        double value;
        const char* play;
        const char* hear;
    } steps[] = {
        {true, 4, "D♭/C♯", "B"},      {false, 3, "C", "B♭/A♯"}, {false, 2, "B", "A"},
        {false, 1, "B♭/A♯", "A♭/G♯"}, {false, 0, "A", "G"},     {false, 11, "A♭/G♯", "G♭/F♯"},
        {true, 0, "A", "G"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        s.up ? stepper.increment() : stepper.decrement();
        EXPECT_EQ(stepper.value(), s.value);
        EXPECT_EQ(v.windInstPlayLabelTop->text(), s.play);
        EXPECT_EQ(v.windInstHearLabelTop->text(), s.hear);
        EXPECT_EQ(v.targetLabel->text(), std::string("Your target is\n") + s.hear);
    }
    // Every set-up of the mode starts again at C.
    v.updateUIForTuningID();
    EXPECT_EQ(stepper.value(), 3);
}

TEST_F(EasyPanel, HighlightSitsOverTheSelectedString) {
    struct Case {
        std::int64_t tuning;
        double string;
        double x;  // iPhone points
    } cases[] = {{kGuitarStandard, 1, 43},
                 {kGuitarStandard, 4, 88},
                 {kGuitarStandard, 6, 118},
                 {kGuitar12, 4, 62},
                 {kGuitar12, 12, 122}};
    for (bool pad : {false, true}) {
        ScopedDevice device(*DeviceConfig::preset(pad ? "ipad" : "iphone"));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.tuning) + " string " + std::to_string(c.string) +
                         (pad ? " iPad" : ""));
            choose(c.tuning);
            EasyInstrumentView& v = appear(pad ? kPadPanel : kPhonePanel);
            // String 1 on appearing.
            const double first = static_cast<int>(v.vwInstTune->leftMostStringX);
            EXPECT_EQ(v.easyInstrumentStringHighlight->frame().x(), pad ? 2 * first : first);
            stepTo(c.string);
            EXPECT_EQ(v.easyInstrumentStringHighlight->frame(),
                      pad ? Rect(2 * c.x, 0, 28, 568) : Rect(c.x, 0, 14, 284));
        }
    }
    // The stepper wraps over the tuning's strings.
    choose(kGuitarStandard);
    EasyInstrumentView& v = appear();
    EXPECT_EQ(v.myStringStepper->maximumValue(), 6);
    v.myStringStepper->decrement();
    EXPECT_EQ(v.myStringStepper->value(), 6);
    EXPECT_EQ(v.targetLabel->text(), "Your target is\nE4");
    v.myStringStepper->increment();
    EXPECT_EQ(v.myStringStepper->value(), 1);
}

TEST_F(EasyPanel, ReferenceToneOfTheSelectedString) {
    if (!haveTones()) DUDIR_MISSING() << "the bundle has no reference tones (sox and ffmpeg are needed)";
    choose(kGuitarStandard);
    EasyInstrumentView& v = appear();
    ASSERT_TRUE(v.audioPlayer);
    EXPECT_EQ(v.audioPlayer->url().filename(), "Guitar_E2.m4a");
    EXPECT_GT(v.audioPlayer->duration(), 1.0);
    stepTo(4);
    ASSERT_TRUE(v.audioPlayer);
    EXPECT_EQ(v.audioPlayer->url().filename(), "Guitar_G3.m4a");
    EXPECT_EQ(v.audioPlayer->delegate(), &v);
    // Without a running output nothing plays, and nothing breaks.
    platform::LogCapture log;
    v.stringPlayButton->sendActions(ui::TouchDown);
    EXPECT_FALSE(v.isPlayingReferenceTone());
    EXPECT_EQ(v.audioPlayer->url().filename(), "Guitar_G3.m4a");  // a fresh player of the same string
    // The player's calls are logged.
    v.audioPlayerDecodeErrorDidOccur(*v.audioPlayer, platform::Error("d", 1, "bad"));
    v.audioPlayerBeginInterruption(*v.audioPlayer);
    v.audioPlayerEndInterruption(*v.audioPlayer);
    EXPECT_TRUE(log.contains("Play error"));
    EXPECT_EQ(log.count("interruption"), 2u);
    EXPECT_TRUE(log.contains("end interruption"));
}

TEST_F(EasyPanel, MissingPitchesOrToneFileDoNotBreakThePanel) {
    auto* db = model_->database();
    ASSERT_TRUE(db);
    struct Case {
        const char* what;
        const char* sql;
        bool target;  // a target is still shown
    } cases[] = {
        {"no pitch list", "UPDATE Tunings SET TargetPitches = NULL WHERE TuningID = 3", false},
        {"an empty pitch", "UPDATE Tunings SET TargetPitches = '' WHERE TuningID = 3", true},
        {"no tone file", "UPDATE Tunings SET AudioFilePrefix = 'NoSuchInstrument' WHERE TuningID = 3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = model_->databasePath();
        model_.reset();
        pitches_.reset();
        fs::remove(copy);  // a fresh copy of the catalogue for each case
        model_ = std::make_unique<DataModel>(catalogue());
        pitches_ = std::make_unique<FrequencyAndPitch>(*model_);
        ASSERT_TRUE(model_->database()->executeUpdate(c.sql));
        choose(kGuitarStandard);
        platform::LogCapture log;
        EasyInstrumentView& v = appear();
        for (int i = 0; i < 7; ++i) v.myStringStepper->increment();
        v.stringPlayButton->sendActions(ui::TouchDown);
        EXPECT_FALSE(v.isPlayingReferenceTone());
        EXPECT_FALSE(v.audioPlayer);
        EXPECT_TRUE(log.contains("Error in audioPlayer: ")) << c.what;
        if (!c.target) {
            EXPECT_EQ(v.targetLabel->text(), "");
            EXPECT_FALSE(shown(v.stringPlayButton));
        }
    }
}

// What "Play String" sounds, written by the output on SDL's disk driver and measured by aubio, is
// the pitch the tuner reads as in tune for the string's target: at the calibration, in the
// temperament and under the transposition chosen (the recordings are made at A 440, equal).
TEST_F(EasyPanel, ReferenceToneSoundsAtThePitchTheTunerCallsInTune) {
    if (!haveTones()) DUDIR_MISSING() << "the bundle has no reference tones (sox and ffmpeg are needed)";
    DUDIR_NEED_PROGRAMS("sox", "aubiopitch");
    // Quarter-comma meantone from A: a note n fifths above A is n times the fifth's narrowing off.
    const double fifth = 1200 * std::log2(1.5) - 1200 * std::log2(81.0 / 80.0) / 4;
    auto meantone = [&](int fifthsFromA) { return fifthsFromA * (fifth - 700); };
    struct Case {
        double calibration;
        std::int64_t temperament, transposition;
        double string;
        int semitonesFromA4;  // of the note sounded
        double cents;         // the temperament's offset of that note
    } cases[] = {
        {440, kEqual, kNoTransposition, 1, -29, 0},                            // E2
        {432, kEqual, kNoTransposition, 1, -29, 0},                            // E2, 80.91 Hz
        {440, kQuarterCommaMeantone, kNoTransposition, 4, -14, meantone(-2)},  // G3
        {440, kEqual, kDownHalfStep, 1, -30, 0},                               // E♭2
        {432, kQuarterCommaMeantone, kCapo2, 6, -3, meantone(3)},              // E4 up to F♯4
    };
    platform::audio::Session::shared().resetForTesting();
    const fs::path dir = testsupport::tempDir();
    for (const Case& c : cases) {
        const double expected = c.calibration * std::exp2(c.semitonesFromA4 / 12.0 + c.cents / 1200.0);
        SCOPED_TRACE(std::to_string(c.calibration) + " Hz, temperament " + std::to_string(c.temperament) +
                     ", transposition " + std::to_string(c.transposition) + ": " + std::to_string(expected));
        choose(kGuitarStandard, c.transposition);
        model_->updateUserChoicesWithTemperamentID(c.temperament);
        model_->updateUserChoicesWithCalibration(c.calibration);
        pitches_->updatePitchesEqualTemperamentWithA440Freq(static_cast<float>(c.calibration));
        EasyInstrumentView& v = appear();
        stepTo(c.string);

        const fs::path raw = dir / "out.raw", wav = dir / "out.wav";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "4", 1);
        std::unique_ptr<platform::audio::IOUnit> unit;
        ASSERT_NO_FATAL_FAILURE(testsupport::startStereoOutput(&unit, &testsupport::renderSilence, nullptr));
        EXPECT_TRUE(shown(v.stringPlayButton));
        v.stringPlayButton->sendActions(ui::TouchDown);
        ASSERT_TRUE(v.isPlayingReferenceTone());
        EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return !v.isPlayingReferenceTone(); },
                                                        platform::secondsToNanos(60)));
        unit.reset();  // the driver's file is complete
        unsetenv("SDL_DISKAUDIOFILE");
        ASSERT_EQ(testsupport::runCommand("sox -t raw -r 44100 -e signed -b 16 -c 2 '" + raw.string() +
                                          "' '" + wav.string() + "' remix 1"),
                  0);
        std::string out;
        ASSERT_EQ(testsupport::runCommand(
                      "aubiopitch -i '" + wav.string() + "' -p yinfast -B 8192 -H 512 -u Hz -s -50", &out),
                  0);
        std::vector<double> near;
        std::istringstream lines(out);
        for (double t, hz; lines >> t >> hz;)
            if (hz > expected * 0.8 && hz < expected * 1.25) near.push_back(hz);
        ASSERT_GT(near.size(), 50u) << out;
        std::nth_element(near.begin(), near.begin() + near.size() / 2, near.end());
        const double played = near[near.size() / 2];
        EXPECT_NEAR(1200 * std::log2(played / expected), 0.0, 1.0) << played << " Hz";
        // The figures measured, in the XML report (--gtest_output=xml).
        RecordProperty("case" + std::to_string(&c - cases) + "_expected_hz", std::to_string(expected));
        RecordProperty("case" + std::to_string(&c - cases) + "_played_hz", std::to_string(played));
        // And the tuner reads it as that note, in tune.
        float cents = 99;
        const PitchEntry entry = pitches_->closestPitchForFrequency(static_cast<float>(played), &cents);
        EXPECT_NEAR(entry.frequency, expected, expected * 1e-4);
        EXPECT_NEAR(cents, 0.0, 1.0);
    }
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIODELAY");
    platform::audio::Session::shared().resetForTesting();
}
