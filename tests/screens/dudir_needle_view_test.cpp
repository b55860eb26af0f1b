// The Advanced screen's needle meter: the angle table, the needle's alpha over time, the readouts,
// the arrows, the spelling of the note name and the target-pitches strip, over the shipped catalogue
// and the main loop's virtual clock.
#include "screens/dudir_needle_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/ui/device.h"
#include "platform/ui/text.h"
#include "tests/screens/advanced_fixture.h"

using ui::DeviceConfig;
using ui::Rect;
using ui::ScopedDevice;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

class NeedleView : public advtest::ViewsFixture {
  protected:
    std::shared_ptr<DudirNeedleView> make(const Rect& frame = Rect(26, 73, 292, 190)) {
        auto v = ui::View::make<DudirNeedleView>(frame);
        v->setDataModel(model_.get());
        v->setNoteTable(notes_.get());
        return v;
    }
    static double angle(const ui::View& v) { return v.presentationTransform().angle; }
    static void expectNear(const Rect& a, const Rect& b) {
        EXPECT_NEAR(a.x(), b.x(), 1e-9);
        EXPECT_NEAR(a.y(), b.y(), 1e-9);
        EXPECT_NEAR(a.width(), b.width(), 1e-9);
        EXPECT_NEAR(a.height(), b.height(), 1e-9);
    }
    static std::string imageName(const std::shared_ptr<ui::ImageView>& v) {
        return v && v->image() ? v->image()->name() : "";
    }
    static bool shown(const std::shared_ptr<ui::ImageView>& v, const ui::View& in) {
        return v && v->superview() == &in;
    }
};

}  // namespace

TEST_F(NeedleView, AngleAndCentsLabelTable) {
    auto v = make();
    struct Case {
        float cents;
        double degrees;
        const char* label;
    } cases[] = {
        {0.49f, 0.0, "0"},     {-0.9f, 0.0, "0"},           {12.7f, 9.6, "12"},  {13.0f, 10.4, "13"},
        {-12.7f, -9.6, "-12"}, {50.0f, 40.0, "50"},         {80.0f, 40.0, "80"}, {-80.0f, -40.0, "-80"},
        {49.99f, 39.2, "49"},  {1e30f, 40.0, "2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cents);
        v->updateNeedleWithFrequency(440.0f, "A4", c.cents, true);
        run(0.5);
        EXPECT_NEAR(angle(*v->dudirNeedleImageView), c.degrees * kDegree, 1e-6);
        EXPECT_NEAR(v->dudirNeedleImageView->transform().angle, c.degrees * kDegree, 1e-6);
        EXPECT_EQ(v->centsLabelBottom->text(), c.label);
        EXPECT_EQ(v->freqLabelBottom->text(), "440.0");
    }
    // The table itself: 51 entries, i -> i x 0.8 degrees.
    ASSERT_EQ(v->needleCalibrationDict.size(), 51u);
    for (int i = 0; i <= 50; ++i)
        EXPECT_FLOAT_EQ(v->needleCalibrationDict.at(i), static_cast<float>(i * 0.8));
    EXPECT_EQ(v->angleForCents(std::nanf("")), 0.0f);
}

TEST_F(NeedleView, RotationAnimatesOverHalfASecond) {
    auto v = make();
    v->updateNeedleWithFrequency(440.0f, "A4", 50.0f, true);
    EXPECT_NEAR(v->dudirNeedleImageView->transform().angle, 40 * kDegree, 1e-9);  // the model value at once
    EXPECT_NEAR(angle(*v->dudirNeedleImageView), 0.0, 1e-9);
    run(0.25);
    EXPECT_NEAR(angle(*v->dudirNeedleImageView), 20 * kDegree, 1e-6);  // ease-in-out is symmetric
    run(0.25);
    EXPECT_NEAR(angle(*v->dudirNeedleImageView), 40 * kDegree, 1e-9);
    // Positive angles turn clockwise: the needle's tip moves right.
    ui::Rect f = v->dudirNeedleImageView->frame();
    EXPECT_GT(f.midX(), v->dudirNeedleImageView->position().x);
}

TEST_F(NeedleView, AlphaFadesAfterAnInvalidResultAndAValidOneWins) {
    auto v = make();
    auto& needle = *v->dudirNeedleImageView;
    v->updateNeedleWithFrequency(440.0f, "A4", 20.0f, true);
    run(0.6);
    const double turned = angle(needle);
    EXPECT_NEAR(turned, 16 * kDegree, 1e-9);
    EXPECT_EQ(needle.presentationAlpha(), 1.0);

    v->updateNeedleWithFrequency(-1.0f, "", 0.0f, false);
    EXPECT_EQ(needle.presentationAlpha(), 1.0);
    run(0.5);
    EXPECT_NEAR(needle.presentationAlpha(), 1.0, 1e-9);
    run(0.25);
    EXPECT_NEAR(needle.presentationAlpha(), 0.75, 1e-6);  // linear
    run(0.25);
    EXPECT_NEAR(needle.presentationAlpha(), 0.5, 1e-9);
    EXPECT_NEAR(angle(needle), turned, 1e-12);  // the needle stays where it was

    // A valid result during the fade's delay sets full opacity at once and keeps it.
    v->updateNeedleWithFrequency(-1.0f, "", 0.0f, false);
    run(0.2);
    v->updateNeedleWithFrequency(440.0f, "A4", 0.0f, true);
    EXPECT_EQ(needle.presentationAlpha(), 1.0);
    run(1.0);
    EXPECT_EQ(needle.presentationAlpha(), 1.0);
}

TEST_F(NeedleView, TheFadeRunsToItsEndWhileInvalidResultsKeepComing) {
    auto v = make();
    auto& needle = *v->dudirNeedleImageView;
    v->updateNeedleWithFrequency(440.0f, "A4", 0.0f, true);
    // While it is quiet an invalid result comes with every measurement, every 0.51 s.
    for (int i = 0; i < 4; ++i) {
        v->updateNeedleWithFrequency(-1.0f, "", 0.0f, false);
        run(0.51);
    }
    EXPECT_NEAR(needle.presentationAlpha(), 0.5, 1e-9);
    // The next valid result brings it back at once.
    v->updateNeedleWithFrequency(440.0f, "A4", 0.0f, true);
    EXPECT_EQ(needle.presentationAlpha(), 1.0);
}

TEST_F(NeedleView, ArrowTable) {
    auto v = make();
    const double w = v->bounds().width();
    struct Case {
        float cents;
        bool sharp, flat;
        const char* picture;
    } cases[] = {
        {2.0f, true, true, "Arrow_green"},     {-2.0f, true, true, "Arrow_green"},
        {0.0f, true, true, "Arrow_green"},     {2.01f, true, false, "Arrow_red@2x"},
        {-2.01f, false, true, "Arrow_red@2x"}, {std::nanf(""), true, true, "Arrow_green"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cents);
        v->showSharpFlatTriangleWithCents(c.cents, true);
        EXPECT_EQ(shown(v->sharpTriangeView, *v), c.sharp);
        EXPECT_EQ(shown(v->flatTriangeView, *v), c.flat);
        if (c.sharp) {
            EXPECT_EQ(imageName(v->sharpTriangeView), c.picture);
            // Turned by π about its left edge's middle, its frame at the right-hand place.
            expectNear(v->sharpTriangeView->frame(), Rect(w - 15, 151, 12, 20));
            EXPECT_NEAR(v->sharpTriangeView->transform().angle, kPi, 1e-12);
            EXPECT_EQ(v->sharpTriangeView->anchorPoint(), (ui::Point{0.0, 0.5}));
        }
        if (c.flat) {
            EXPECT_EQ(imageName(v->flatTriangeView), c.picture);
            EXPECT_EQ(v->flatTriangeView->frame(), Rect(15, 151, 12, 20));
        }
        // The new arrows lie over the blue ones, which always stay.
        EXPECT_TRUE(shown(v->leftTriangleImageView, *v));
        EXPECT_TRUE(shown(v->rightTriangleImageView, *v));
    }
    v->showSharpFlatTriangleWithCents(5.0f, false);
    EXPECT_FALSE(shown(v->sharpTriangeView, *v));
    EXPECT_FALSE(shown(v->flatTriangeView, *v));
    expectNear(v->rightTriangleImageView->frame(), Rect(w - 15, 151, 12, 20));
    EXPECT_EQ(imageName(v->rightTriangleImageView), "Arrow_blue@2x");
}

TEST_F(NeedleView, InvalidOrSilentResultsClearHalfASecondLaterEvenOverANewResult) {
    auto v = make();
    v->updateNeedleWithFrequency(440.0f, "A4", 3.0f, true);
    EXPECT_EQ(v->noteNameLabel->text(), "A4");
    EXPECT_TRUE(shown(v->sharpTriangeView, *v));

    v->updateNeedleWithFrequency(-1.0f, "", 0.0f, false);
    run(0.49);
    EXPECT_EQ(v->noteNameLabel->text(), "A4");  // not yet
    // A valid result within the half second is still wiped by the pending clears.
    v->updateNeedleWithFrequency(441.0f, "A4", 4.0f, true);
    EXPECT_EQ(v->freqLabelBottom->text(), "441.0");
    run(0.02);
    EXPECT_EQ(v->noteNameLabel->text(), "");
    EXPECT_EQ(v->freqLabelBottom->text(), "");
    EXPECT_EQ(v->centsLabelBottom->text(), "");
    EXPECT_FALSE(shown(v->sharpTriangeView, *v));
    EXPECT_FALSE(shown(v->flatTriangeView, *v));

    // A valid flag with frequency 0: the needle goes back to the centre at full opacity, and the
    // readouts are cleared half a second later.
    v->updateNeedleWithFrequency(440.0f, "A4", 30.0f, true);
    run(0.6);
    v->updateNeedleWithFrequency(0.0f, "", 0.0f, true);
    EXPECT_EQ(v->noteNameLabel->text(), "A4");
    run(0.5);
    EXPECT_NEAR(angle(*v->dudirNeedleImageView), 0.0, 1e-12);
    EXPECT_EQ(v->dudirNeedleImageView->presentationAlpha(), 1.0);
    EXPECT_EQ(v->noteNameLabel->text(), "");
    EXPECT_FALSE(shown(v->sharpTriangeView, *v));
}

TEST_F(NeedleView, NoteNameSpelling) {
    auto v = make();
    const std::int64_t withView = anyStringTuning();
    ASSERT_GT(withView, 0);
    struct Case {
        std::int64_t notation, tuning, transposition;
        const char* pitch;
        const char* shown;
    } cases[] = {
        {2, -1, 12, "F#3", "G\u266D3"},
        {1, -1, 12, "Bb2", "A\u266F2"},
        {0, -1, 12, "F#3", "F\u266F3"},
        {0, -1, 12, "Bb2", "B\u266D2"},
        {0, withView, 13, "F#3", "G\u266D3"},
        {0, withView, 12, "F#3", "F\u266F3"},
        {0, -1, 13, "F#3", "F\u266F3"},
        {1, withView, 13, "Eb4", "D\u266F4"},
        {2, -1, 12, "A4", "A4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pitch) + " notation " + std::to_string(c.notation));
        model_->updateUserChoicesWithNotation(c.notation);
        model_->updateUserChoicesWithTuningID(c.tuning);
        model_->updateUserChoicesWithTranspositionID(c.transposition);
        v->updateNeedleWithFrequency(200.0f, c.pitch, 0.0f, true);
        EXPECT_EQ(v->noteNameLabel->text(), c.shown);
    }
}

TEST_F(NeedleView, TargetPitchesStrip) {
    const std::int64_t standard = stringTuning("E2 A2 D3 G3 B3 E4");
    const std::int64_t openE = 14;  // spelled with flats when tuned down a half step
    const std::int64_t outside = stringTuning("E2 B2 E3 G3 B3 E4", false);
    const std::int64_t wind = windTuning();
    ASSERT_GT(standard, 0);
    ASSERT_GT(outside, 0);
    ASSERT_GT(wind, 0);
    ASSERT_EQ(model_->getViewInstrumentTuningByTuningID(openE)->targetPitches.value_or(""),
              "E2 B2 E3 Ab3 B3 E4");

    auto v = make();
    // Built before any choices were read: an empty strip, ten points wide.
    EXPECT_EQ(v->targetPitchesLabel->text(), "");
    EXPECT_EQ(v->targetPitchesLabel->frame(), Rect(35, 3, 10, 30));

    struct Case {
        std::int64_t tuning, transposition;
        bool visible;
        const char* text;
    } cases[] = {
        {-1, 12, false, nullptr},
        {wind, 12, false, nullptr},
        {standard, 12, true, "E2 A2 D3 G3 B3 E4"},
        {openE, 12, true, "E2 B2 E3 A\u266D3 B3 E4"},
        {openE, 13, true, "E\u266D2 B\u266D2 E\u266D3 G3 B\u266D3 E\u266D4"},
        // Mixed reads every string tuning tuned down a half step in flats, as the tuner then does.
        {outside, 13, true, "E\u266D2 B\u266D2 E\u266D3 G\u266D3 B\u266D3 E\u266D4"},
        {standard, 10, true, "F\u266F2 B2 E3 A3 C\u266F4 F\u266F4"},
        // Other transpositions as the Mixed row spells (capo 1st fret).
        {standard, 11, true, "F2 B\u266D2 E\u266D3 A\u266D3 C4 F4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tuning);
        model_->updateUserChoicesWithTuningID(c.tuning);
        model_->updateUserChoicesWithTranspositionID(c.transposition);
        v->viewWillAppear();
        EXPECT_EQ(v->targetPitchesLabel->isHidden(), !c.visible);
        EXPECT_EQ(v->targetPitchesButton->isHidden(), !c.visible);
        if (!c.visible) continue;
        EXPECT_EQ(v->targetPitchesLabel->text(), c.text);
        // The strip is as wide as the text measured in its font, plus 10, while that keeps it inside
        // the view, ending 5 points before its right edge as the button starts 5 after the left one.
        // A longer text takes a smaller font (sharps: D♯2 A♯2 …).
        const double measured = ui::measureText(c.text, ui::Font("HN-light", 22), {480, 30}, true).width;
        EXPECT_GT(measured, 50);
        const ui::Font& font = v->targetPitchesLabel->font();
        if (35 + measured + 10 <= 292 - 5) {
            EXPECT_EQ(font.size(), 22);
            EXPECT_EQ(v->targetPitchesLabel->frame(), Rect(35, 3, measured + 10, 30));
        } else {
            EXPECT_LT(font.size(), 22);
            EXPECT_EQ(v->targetPitchesLabel->frame(), Rect(35, 3, ui::textWidth(c.text, font) + 10, 30));
            EXPECT_LE(v->targetPitchesLabel->frame().maxX(), 292 - 5);
        }
    }
}

// Too many notes for one row in the view: a smaller font first, down to three quarters of its own,
// then two rows of half the notes each, in the largest font up to its own that fits. A short tuning
// afterwards has its one row in the full font again.
TEST_F(NeedleView, TargetPitchesTooLongForOneRow) {
    struct Case {
        std::int64_t tuning, notation, transposition;
        const char* text;
        int rows;
        double smallest, largest;  // the font's size
    } cases[] = {
        {26, 0, 12, "E3 E2 A3 A2 D4 D3\nG4 G3 B3 B3 E4 E4", 2, 22, 22},  // a 12-string guitar
        {24, 1, 13, "A\u266F1 D\u266F2 G\u266F2 C\u266F3 F\u266F3 A\u266F3 D\u266F4", 1, 16.5, 21.5},
        {3, 0, 12, "E2 A2 D3 G3 B3 E4", 1, 22, 22},
    };
    auto v = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        model_->updateUserChoicesWithTuningID(c.tuning);
        model_->updateUserChoicesWithNotation(c.notation);
        model_->updateUserChoicesWithTranspositionID(c.transposition);
        v->viewWillAppear();
        const ui::Label& strip = *v->targetPitchesLabel;
        EXPECT_EQ(strip.text(), c.text);
        EXPECT_EQ(strip.numberOfLines(), c.rows);
        EXPECT_GE(strip.font().size(), c.smallest);
        EXPECT_LE(strip.font().size(), c.largest);
        const Rect f = strip.frame();
        EXPECT_EQ(f.origin, (ui::Point{35, 3}));
        EXPECT_EQ(f.width(), ui::textWidth(c.text, strip.font()) + 10);
        EXPECT_LE(f.maxX(), 292 - 5);
        // Two rows take the height they need; one row keeps the strip's own.
        const double needed = ui::measureText(c.text, strip.font(), {}, true).height;
        if (c.rows == 1)
            EXPECT_EQ(f.height(), 30);
        else
            EXPECT_GE(f.height(), needed);
        // Below the dial's scale, which starts some 65 points down.
        EXPECT_LE(f.maxY(), 60);
    }
}

TEST_F(NeedleView, TargetToggleFadesTheStrip) {
    model_->updateUserChoicesWithTuningID(stringTuning("E2 A2 D3 G3 B3 E4"));
    auto v = make();
    v->viewWillAppear();
    auto& button = *v->targetPitchesButton;
    EXPECT_FALSE(button.isSelected());
    EXPECT_EQ(v->targetPitchesLabel->alpha(), 1.0);
    button.sendActions(ui::TouchUpInside);
    EXPECT_TRUE(button.isSelected());
    run(0.05);
    EXPECT_NEAR(v->targetPitchesLabel->presentationAlpha(), 0.5, 1e-6);
    run(0.05);
    EXPECT_EQ(v->targetPitchesLabel->presentationAlpha(), 0.0);
    button.sendActions(ui::TouchUpInside);
    EXPECT_FALSE(button.isSelected());
    run(0.1);
    EXPECT_EQ(v->targetPitchesLabel->presentationAlpha(), 1.0);
    EXPECT_EQ(v->targetPitchesLabel->text(), "E2 A2 D3 G3 B3 E4");
}

TEST_F(NeedleView, GeometryOnPhoneAndPad) {
    struct Case {
        const char* device;
        Rect frame;
        double k;
        double needleInset;
    } cases[] = {{"iphone", Rect(26, 73, 292, 190), 1, 3},
                 {"ipad", Rect(40, 194, 584, 380), 2, 5},
                 {"ipad-retina", Rect(40, 194, 584, 380), 2, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ScopedDevice d(*DeviceConfig::preset(c.device));
        auto v = make(c.frame);
        const double w = c.frame.width();
        auto needle = v->dudirNeedleImageView;
        ASSERT_TRUE(needle->image());
        const ui::Size s = needle->image()->size();
        // The bordered needle: one transparent point around the picture, at scale 1.
        EXPECT_EQ(needle->image()->scale(), 1.0);
        EXPECT_EQ(needle->image()->pixel(0, 0).a, 0.0);
        // It pivots about its lower end, where the frame's centre was.
        EXPECT_EQ(needle->anchorPoint(), (ui::Point{0.5, 1.0}));
        EXPECT_EQ(needle->position(),
                  (ui::Point{w / 2 - c.needleInset + s.width / 2, 122 * c.k + s.height / 2}));
        EXPECT_EQ(needle->frame().maxY(), 122 * c.k + s.height / 2);
        EXPECT_EQ(v->dudirBgImageView->frame(), Rect(0, 0, w, c.frame.height()));
        EXPECT_EQ(v->subviews().front(), v->dudirBgImageView);
        EXPECT_EQ(v->noteNameView->frame(), Rect(116 * c.k, 147 * c.k, 60 * c.k, 34 * c.k));
        EXPECT_EQ(v->frequencyView->frame(), Rect(52 * c.k, 156 * c.k, 57 * c.k, 20 * c.k));
        EXPECT_EQ(v->centsView->frame(), Rect(183 * c.k, 156 * c.k, 57 * c.k, 20 * c.k));
        EXPECT_EQ(v->centsLabelBottom->frame(), v->freqLabelBottom->frame());
        EXPECT_EQ(v->freqLabelBottom->minimumScaleFactor(), 0.8);
        EXPECT_EQ(v->noteNameLabel->font().size(), 30 * c.k);
        EXPECT_EQ(v->targetPitchesButton->frame(), Rect(5 * c.k, 3 * c.k, 30 * c.k, 30 * c.k));
        EXPECT_EQ(v->leftTriangleImageView->frame().origin, (ui::Point{15 * c.k, 151 * c.k}));
        EXPECT_EQ(v->rightTriangleImageView->frame().origin, (ui::Point{w - 15 * c.k, 151 * c.k}));
        EXPECT_EQ(v->targetPitchesLabel->backgroundColor(), ui::Color::rgb255(55, 110, 151, 0.8));
    }
}

// Whatever the tuning, the notation and the transposition, on a phone and on an iPad, the strip lies
// inside the view with its whole text, in no more rows than it is given and in a font no smaller
// than three quarters of its own: every tuning with a strip, in sharps, moved down and up the most.
TEST_F(NeedleView, EveryStripFitsInsideTheView) {
    std::vector<std::int64_t> tunings;
    for (std::int64_t id = 1; id < 200; ++id)
        if (model_->getViewInstrumentTuningByTuningID(id)) tunings.push_back(id);
    ASSERT_GT(tunings.size(), 50u);
    model_->updateUserChoicesWithNotation(1);
    for (const char* device : {"iphone35", "ipad"}) {
        ScopedDevice d(*DeviceConfig::preset(device));
        const bool pad = std::string(device) == "ipad";
        auto v = make(pad ? Rect(40, 194, 584, 380) : Rect(4, 73, 292, 190));
        for (std::int64_t transposition : {17, 5}) {
            model_->updateUserChoicesWithTranspositionID(transposition);
            for (std::int64_t id : tunings) {
                SCOPED_TRACE(testing::Message()
                             << device << ", tuning " << id << ", transposition " << transposition);
                model_->updateUserChoicesWithTuningID(id);
                v->viewWillAppear();
                const ui::Label& strip = *v->targetPitchesLabel;
                ASSERT_FALSE(strip.text().empty());
                const Rect f = strip.frame();
                EXPECT_TRUE(f.minX() >= 0 && f.maxX() <= v->bounds().width() && f.minY() >= 0 &&
                            f.maxY() <= v->bounds().height())
                    << toString(f);
                EXPECT_LE(ui::textWidth(strip.text(), strip.font()), f.width() - 10);
                EXPECT_LE(ui::measureText(strip.text(), strip.font(), {}, true).height, f.height());
                EXPECT_LE(std::count(strip.text().begin(), strip.text().end(), '\n') + 1,
                          strip.numberOfLines());
                EXPECT_GE(strip.font().size(), (pad ? 40 : 22) * 0.75);
            }
        }
    }
}
