// The Easy screen's stepped needle: angle steps, dot bands, arrows, the delayed fade-outs of an
// invalid result on the virtual clock, the dimmed display while a reference tone plays, the note
// spelling by notation and tuning, and a render probe of the needle mask.
#include "screens/easy_needle_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/runloop/main_loop.h"
#include "platform/ui/device.h"
#include "platform/ui/image.h"
#include "platform/ui/render.h"
#include "tests/screens/catalogue_path.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using ui::DeviceConfig;
using ui::Rect;
using ui::ScopedDevice;

namespace {

// Fed in as a cents value. The tests below expect it to count as in tune for angle and arrows,
// while the dot stays where it was.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using screentest::catalogue;

// The Easy needle's rectangles: iPhone and iPad.
const Rect kPhoneFrame(0, 0, 292, 190);
// Twice the phone frame in both directions, which lets the tests write every expected rectangle as
// phone numbers times k, with k = 2 on the iPad.
const Rect kPadFrame(0, 0, 584, 380);

// Gives each test a main loop on a virtual clock, a catalogue-backed model and one live view. The
// helpers read the view through view_, so they describe whatever make() built last.
class EasyNeedle : public testing::Test {
  protected:
    void SetUp() override {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        // Delays such as the half-second fade elapse on this clock, so a test moves through them
        // with run() instead of really waiting.
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(10));
        loop.setClock(clock_);
        loop.bindToCurrentThread();
        if (!fs::exists(catalogue())) DUDIR_MISSING() << "no built catalogue at " << catalogue();
        model_ = std::make_unique<DataModel>(catalogue());
        pitches_ = std::make_unique<FrequencyAndPitch>(*model_);
        // The remembered dot position is static and outlives any one view. Setting it to zero here
        // lets every test start with the dot in the middle band, whatever test ran before.
        EasyNeedleView::setRememberedDotCents(0);
    }
    // The view holds raw pointers to the model and the pitch table, so it is released first. The
    // loop is shared by the whole process and must not keep this fixture's clock, hence the reset
    // and the null clock.
    void TearDown() override {
        view_.reset();
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        loop.setClock(nullptr);
    }
    // Replaces the view from the previous call, so a reference returned earlier must not be used
    // after calling this again. The model is set before viewWillAppear() because that is where the
    // view reads the user's notation and tuning choices.
    EasyNeedleView& make(const Rect& frame = kPhoneFrame) {
        view_ = ui::View::make<EasyNeedleView>(frame);
        view_->setDataModel(model_.get());
        view_->setPitchTable(pitches_.get());
        view_->viewWillAppear();
        return *view_;
    }
    void run(double seconds) { platform::MainLoop::main().runForSeconds(seconds); }
    // Reads the presentation transform, not the target one. A turn that was still animating would
    // therefore report an angle partway, which is how the tests notice that the needle moves at
    // once.
    double needleDegrees() const {
        return view_->easyMaskNeedleImageView->presentationTransform().angle * 180.0 / M_PI;
    }
    // The coloured arrows on screen: "" none, else "<left>|<right>" picture names.
    std::string arrows() const {
        // An arrow counts only while it is a direct subview of the view and has a picture; a
        // member that still points to a removed arrow reads as absent.
        auto on = [this](const std::shared_ptr<ui::ImageView>& a) {
            return a && a->superview() == view_.get() && a->image() ? a->image()->name() : std::string();
        };
        std::string l = on(view_->flatTriangeView), r = on(view_->sharpTriangeView);
        // The bar stays when one side is missing, so "|Arrow_red@2x" means the right arrow alone.
        // Only when both are missing does the result shrink to an empty string.
        return l.empty() && r.empty() ? std::string() : l + "|" + r;
    }

    std::shared_ptr<platform::VirtualClock> clock_;
    std::unique_ptr<DataModel> model_;
    std::unique_ptr<FrequencyAndPitch> pitches_;
    std::shared_ptr<EasyNeedleView> view_;
};

}  // namespace

// Up to 6 cents either way counts as zero. Beyond that each step of 10 cents adds 8 degrees, and a
// limit belongs to the step below it: 10 gives 8 but 10.5 gives 16, and 40 gives 32 but 41 gives
// 40. The last step has no upper end, so 500 also gives 40.
TEST(EasyNeedleAngle, StepsWithTheSignOfTheCents) {
    struct Case {
        float cents;
        int degrees;
    } cases[] = {{0, 0},      {6, 0},     {-6, 0},     {6.5f, 8}, {10, 8},   {10.5f, 16}, {20, 16},
                 {20.5f, 24}, {30, 24},   {30.5f, 32}, {40, 32},  {41, 40},  {500, 40},   {-15, -16},
                 {-6.5f, -8}, {-40, -32}, {-41, -40},  {kNaN, 0}, {-0.0f, 0}};
    for (const Case& c : cases) EXPECT_EQ(EasyNeedleView::angleForCents(c.cents), c.degrees) << c.cents;
}

TEST_F(EasyNeedle, InitialLookAndGeometry) {
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "iPad" : "iPhone");
        // Put in place before the view is made, and lasts for one pass of the loop.
        ScopedDevice device(*DeviceConfig::preset(pad ? "ipad" : "iphone"));
        EasyNeedleView& v = make(pad ? kPadFrame : kPhoneFrame);
        const double k = pad ? 2 : 1;
        const double w = v.bounds().width();
        // The needle turns about the middle of its lower end.
        EXPECT_EQ(v.easyMaskNeedleImageView->position(), (ui::Point{146 * k, 249 * k}));
        // The frame agrees with the pivot above: 142 plus half of 8 is 146, and 34 plus 215 is
        // 249. On the phone that lies 59 points below the 190-point view, so the lower end of the
        // needle is out of sight.
        EXPECT_EQ(v.easyMaskNeedleImageView->frame(), Rect(142 * k, 34 * k, 8 * k, 215 * k));
        EXPECT_DOUBLE_EQ(v.easyMaskNeedleImageView->alpha(), 0.4);
        EXPECT_EQ(v.bgBBottomImageView->maskView(), v.easyMaskNeedleImageView);
        EXPECT_EQ(v.bgBTopImageView->maskView(), v.miniDotMaskImageView);
        // This is the zero-cent place: 141 plus half of 10 is 146, straight above the needle's
        // pivot. It follows from the remembered cents being 0 in SetUp.
        EXPECT_EQ(v.miniDotMaskImageView->frame(), Rect(141 * k, 21 * k, 10 * k, 13 * k));
        EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), 0.4);
        EXPECT_EQ(v.noteNameLabel->text(), "");
        EXPECT_EQ(v.noteNameLabel->font(), ui::Font("IsbitPro-Regular", 30 * k));
        EXPECT_EQ(v.noteNameLabel->frame(), Rect(116 * k, 147 * k, 60 * k, 34 * k));
        // The static arrows: the right one turned by π about its left edge, covering its frame.
        const ui::Size arrow = v.leftTriangleImageView->image()->size();
        EXPECT_EQ(v.leftTriangleImageView->frame(), Rect(15 * k, 151 * k, arrow.width, arrow.height));
        EXPECT_EQ(v.rightTriangleImageView->frame(), Rect(w - 15 * k, 151 * k, arrow.width, arrow.height));
        EXPECT_NEAR(v.rightTriangleImageView->transform().angle, M_PI, 1e-12);
        EXPECT_EQ(arrows(), "");
        // Back to front: backgrounds A, B top, B bottom, needle, dot, C, overlay, label, arrows.
        const auto& s = v.subviews();
        // An assertion and not an expectation, because a shorter list would make the indexing
        // below read past its end.
        ASSERT_EQ(s.size(), 10u);
        EXPECT_EQ(s[0], v.bgAImageView);
        EXPECT_EQ(s[2], v.bgBBottomImageView);
        EXPECT_EQ(s[5], v.bgCImageView);
        EXPECT_EQ(s[6], v.dudirTopLayerImageView);
        EXPECT_EQ(s[7], v.noteNameLabel);
        EXPECT_EQ(s[3], v.easyMaskNeedleImageView);  // added, though drawn only as the mask
        EXPECT_EQ(s[9], v.rightTriangleImageView);
    }
}

TEST_F(EasyNeedle, ValidResultTurnsTheNeedleAtOnceAndSetsArrows) {
    EasyNeedleView& v = make();
    // Within 6 cents both arrows are green; outside, a single red one appears on the side given by
    // the sign. The cases share one view and move between sides, so an arrow left over from the
    // case before would show up in arrows().
    struct Case {
        float cents;
        double degrees;
        const char* arrows;
    } cases[] = {
        {0, 0, "Arrow_green|Arrow_green"},  {6, 0, "Arrow_green|Arrow_green"},
        {-6, 0, "Arrow_green|Arrow_green"}, {7, 8, "|Arrow_red@2x"},
        {-7, -8, "Arrow_red@2x|"},          {45, 40, "|Arrow_red@2x"},
        {-25, -24, "Arrow_red@2x|"},        {kNaN, 0, "Arrow_green|Arrow_green"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cents);
        v.updateUIForPitch(440, c.cents, true, "A4");
        EXPECT_NEAR(needleDegrees(), c.degrees, 1e-9);  // no animation
        EXPECT_DOUBLE_EQ(v.easyMaskNeedleImageView->presentationAlpha(), 1.0);
        EXPECT_EQ(v.noteNameLabel->text(), "A4");
        EXPECT_EQ(arrows(), c.arrows);
    }
    // The red sharp arrow lies over the right static arrow, the flat one over the left.
    v.updateUIForPitch(440, 9, true, "A4");
    EXPECT_EQ(v.sharpTriangeView->frame(), v.rightTriangleImageView->frame());
    v.updateUIForPitch(440, -9, true, "A4");
    EXPECT_EQ(v.flatTriangeView->frame(), v.leftTriangleImageView->frame());
    // Only one set of arrows is ever on the view.
    int coloured = 0;
    // Counts by identity among the real subviews. The red sharp arrow from the 9-cent update must
    // be gone once -9 has brought the flat one.
    for (const auto& s : v.subviews())
        if (s == v.flatTriangeView || s == v.sharpTriangeView) ++coloured;
    EXPECT_EQ(coloured, 1);
}

TEST_F(EasyNeedle, DotBands) {
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "iPad" : "iPhone");
        ScopedDevice device(*DeviceConfig::preset(pad ? "ipad" : "iphone"));
        EasyNeedleView& v = make(pad ? kPadFrame : kPhoneFrame);
        const double k = pad ? 2 : 1;
        // The dot moves 10 points per band. The bands are not mirrored about zero: 2 cents still
        // sits in the middle at 141, while -2 is already one band to the left at 131. Fractions
        // show where a band ends: 2.5 has left the middle and lies at 151, and -4.5 shares 121
        // with -5 and -4.
        struct Case {
            float cents;
            double x;  // iPhone x; 0: hidden
        } cases[] = {{-5, 121}, {-4, 121}, {-3, 131},    {-2, 131},  {-1, 141}, {0, 141},
                     {1, 141},  {2, 141},  {3, 151},     {4, 151},   {5, 161},  {6, 161},
                     {7, 0},    {-7, 0},   {-4.5f, 121}, {2.5f, 151}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.cents);
            v.updateUIForPitch(440, c.cents, true, "A4");
            // A hidden dot has no expected place, so only its alpha is checked. The -4.5 case
            // after the two hidden ones also shows that the dot comes back at full alpha.
            if (c.x == 0) {
                EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), 0.0);
                continue;
            }
            EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), 1.0);
            EXPECT_EQ(v.miniDotMaskImageView->frame(), Rect(c.x * k, 21 * k, 10 * k, 13 * k));
        }
        // Exactly -6 cents, and a value that is not a number, leave the dot where it was, dimmed.
        for (float odd : {-6.0f, kNaN}) {
            // Parks the dot at 161 with full alpha first. Without this a dot that had not moved
            // could not be told from one placed by the odd value, and the dimming to 0.4 would not
            // be visible either.
            v.updateUIForPitch(440, 5, true, "A4");
            v.updateUIForPitch(440, odd, true, "A4");
            EXPECT_EQ(v.miniDotMaskImageView->frame(), Rect(161 * k, 21 * k, 10 * k, 13 * k)) << odd;
            EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), 0.4) << odd;
        }
    }
}

TEST_F(EasyNeedle, InvalidResultFadesHalfASecondLaterAndKeepsTheAngle) {
    EasyNeedleView& v = make();
    // The alpha the dot ends with depends on the last valid cents: up to 6 it dims to 0.4 like the
    // needle, beyond 6 it stays hidden at 0.
    struct Case {
        float lastCents;
        double dotAlpha;
    } cases[] = {{3, 0.4}, {-12, 0.0}, {6, 0.4}, {7, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastCents);
        v.updateUIForPitch(440, c.lastCents, true, "A4");
        const double angle = needleDegrees();
        const double dotBefore = v.miniDotMaskImageView->alpha();
        const std::string arrowsBefore = arrows();
        // The zero cents passed here must not turn the needle. After -12 it has to stay at -16
        // degrees and after 7 at 8, which the last check of the loop compares.
        v.updateUIForPitch(-1, 0, false, "");
        // Stops just short of the half second, when nothing may have changed yet. The further 0.01
        // s below reaches 0.5 s exactly, and everything must have faded by then.
        run(0.49);
        EXPECT_DOUBLE_EQ(v.easyMaskNeedleImageView->alpha(), 1.0);
        EXPECT_EQ(v.noteNameLabel->text(), "A4");
        EXPECT_EQ(arrows(), arrowsBefore);
        EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), dotBefore);
        run(0.01);
        EXPECT_DOUBLE_EQ(v.easyMaskNeedleImageView->alpha(), 0.4);
        EXPECT_EQ(v.noteNameLabel->text(), "");
        EXPECT_EQ(arrows(), "");
        EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), c.dotAlpha);
        EXPECT_NEAR(needleDegrees(), angle, 1e-9);
    }
    // The delayed clears are not cancelled: a valid result inside the half second is cleared too.
    v.updateUIForPitch(-1, 0, false, "");
    run(0.3);
    // Arrives 0.3 s after the invalid result. The clear scheduled by that result is due 0.2 s from
    // here, so the new note shows for just that long.
    v.updateUIForPitch(440, 0, true, "A4");
    EXPECT_EQ(v.noteNameLabel->text(), "A4");
    run(0.2);
    EXPECT_EQ(v.noteNameLabel->text(), "");
    EXPECT_EQ(arrows(), "");
    EXPECT_DOUBLE_EQ(v.easyMaskNeedleImageView->alpha(), 0.4);
}

TEST_F(EasyNeedle, DisabledDisplayDimsAtOnce) {
    EasyNeedleView& v = make();
    struct Case {
        float cents;
        double dotAlpha;
    } cases[] = {{3, 0.4}, {-3, 0.4}, {9, 0.0}, {-9, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cents);
        v.updateUIForPitch(440, c.cents, true, "A4");
        // Unlike the invalid result above, this call still passes the real cents, and they decide
        // the dot: after 9 it is hidden, after 3 it is dimmed to 0.4. The needle keeps its step, 8
        // degrees for 9 cents.
        v.update_DISABLED_UIForPitch(440, c.cents, false, "");
        EXPECT_DOUBLE_EQ(v.easyMaskNeedleImageView->alpha(), 0.4);
        EXPECT_EQ(v.noteNameLabel->text(), "");
        EXPECT_EQ(arrows(), "");
        EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), c.dotAlpha);
        EXPECT_NEAR(needleDegrees(), EasyNeedleView::angleForCents(c.cents), 1e-9);
        // Longer than the half-second delay, so anything scheduled by the call has run before the
        // alphas are read again.
        run(0.6);  // what it scheduled changes nothing more
        EXPECT_DOUBLE_EQ(v.miniDotMaskImageView->alpha(), c.dotAlpha);
        EXPECT_DOUBLE_EQ(v.easyMaskNeedleImageView->alpha(), 0.4);
    }
}

TEST_F(EasyNeedle, SpellingFollowsNotationTuningAndTransposition) {
    const std::int64_t stringTuning = 3, windTuning = 110;
    // The cases below rest on this difference: the first tuning is found by the lookup and the
    // second is not.
    ASSERT_TRUE(model_->getViewInstrumentTuningByTuningID(stringTuning));
    ASSERT_FALSE(model_->getViewInstrumentTuningByTuningID(windTuning));
    // Notation 2 spells with flats and 1 with sharps, whatever was measured. Notation 0 keeps the
    // measured spelling, with one exception: transposition 13 together with a tuning the lookup
    // finds turns C#4 into D♭4. With transposition 12, or with the tuning that is not found, C#4
    // stays C♯4.
    struct Case {
        std::int64_t notation, tuning, transposition;
        const char* measured;
        const char* shown;
    } cases[] = {
        {2, -1, 12, "C#4", "D♭4"},
        {1, -1, 12, "Bb3", "A♯3"},
        {0, -1, 12, "C#4", "C♯4"},
        {0, -1, 12, "Bb3", "B♭3"},
        {2, -1, 12, "Bb3", "B♭3"},
        {1, -1, 12, "C#4", "C♯4"},
        {0, stringTuning, 13, "C#4", "D♭4"},
        {0, stringTuning, 13, "Eb2", "E♭2"},
        {0, stringTuning, 12, "C#4", "C♯4"},
        {0, windTuning, 13, "C#4", "C♯4"},
        {0, windTuning, 13, "Bb3", "B♭3"},
        {1, stringTuning, 13, "Eb2", "D♯2"},
        {2, -1, 12, "E2", "E2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.measured) + " notation " + std::to_string(c.notation) + " tuning " +
                     std::to_string(c.tuning) + " transposition " + std::to_string(c.transposition));
        model_->updateUserChoicesWithNotation(c.notation);
        model_->updateUserChoicesWithTuningID(c.tuning);
        model_->updateUserChoicesWithTranspositionID(c.transposition);
        // A new view for each case, made after the choices are stored, since they are read when it
        // appears.
        EasyNeedleView& v = make();
        v.updateUIForPitch(200, 0, true, c.measured);
        EXPECT_EQ(v.noteNameLabel->text(), c.shown);
    }
    // The choices are the ones read when the view appeared.
    model_->updateUserChoicesWithNotation(0);
    model_->updateUserChoicesWithTuningID(-1);
    EasyNeedleView& v = make();
    model_->updateUserChoicesWithNotation(2);
    v.updateUIForPitch(200, 0, true, "C#4");
    EXPECT_EQ(v.noteNameLabel->text(), "C♯4");
    // Appearing again is enough for the same view to pick up notation 2; it need not be rebuilt.
    v.viewWillAppear();
    v.updateUIForPitch(200, 0, true, "C#4");
    EXPECT_EQ(v.noteNameLabel->text(), "D♭4");
}

// With flat probe colours, background B bottom shows through the needle's shape only: along the
// needle turned to ±40° and nowhere else; the needle's own picture never shows.
TEST_F(EasyNeedle, MaskShowsBackgroundBOnlyThroughTheNeedle) {
    ScopedDevice device(*DeviceConfig::preset("iphone"));
    EasyNeedleView& v = make();
    // Makes a one-colour picture at 2 pixels per point, the scale used for the render below.
    auto solid = [](ui::Size size, ui::Color c) {
        ui::ImageContext ctx(size, 2);
        cairo_set_source_rgba(ctx.context(), c.r, c.g, c.b, c.a);
        cairo_paint(ctx.context());
        return ctx.image();
    };
    const ui::Size full{292, 190};
    // Each layer gets a colour channel of its own, so a single pixel tells which one is showing:
    // blue for background A, red for B bottom, green for the needle's picture.
    v.bgAImageView->setImage(solid(full, ui::Color::rgb255(0, 0, 255)));
    v.bgBBottomImageView->setImage(solid(full, ui::Color::rgb255(255, 0, 0)));
    v.easyMaskNeedleImageView->setImage(solid({8, 215}, ui::Color::rgb255(0, 255, 0)));
    for (const auto& hide : {v.bgBTopImageView, v.bgCImageView, v.dudirTopLayerImageView,
                             v.leftTriangleImageView, v.rightTriangleImageView})
        hide->setHidden(true);

    for (float cents : {45.0f, -45.0f}) {
        SCOPED_TRACE(cents);
        v.updateUIForPitch(440, cents, true, "");
        // The update has just added a red arrow, whose colour could be mistaken for background B.
        // The empty note name keeps the label from drawing over the probes.
        v.removeTriangles();
        auto image = ui::renderToImage(v, full, 2);
        ASSERT_TRUE(image);
        // 45 cents lies in the last step, hence 40 degrees. The angle is written out here so that
        // the probe does not depend on angleForCents().
        const double theta = (cents > 0 ? 40 : -40) * M_PI / 180;
        auto at = [&](double r, double across) {
            // From the pivot (146, 249) along the needle, and `across` points to its side.
            const double x = 146 + r * std::sin(theta) + across * std::cos(theta);
            // Screen y grows downwards, so going up the needle subtracts. At 40 degrees and r =
            // 100 the point is about (210.3, 172.4).
            const double y = 249 - r * std::cos(theta) + across * std::sin(theta);
            return image->pixel(static_cast<int>(std::lround(x * 2)), static_cast<int>(std::lround(y * 2)));
        };
        int checked = 0;
        for (double r = 30; r <= 205; r += 5) {
            // Only the part of the needle inside the view (its pivot lies below the view).
            const double x = 146 + r * std::sin(theta), y = 249 - r * std::cos(theta);
            // The margin of 12 points leaves room for the probes 10 points to either side, which
            // would otherwise fall outside the picture.
            if (x < 12 || x > 280 || y < 12 || y > 178) continue;
            ui::Color on = at(r, 0);
            ++checked;
            EXPECT_GT(on.r, 0.95) << "r " << r;
            EXPECT_LT(on.b, 0.05) << "r " << r;
            EXPECT_LT(on.g, 0.05) << "r " << r;
            // The needle is 8 points wide, so a probe 10 points from its middle line is 6 points
            // clear of its edge and must show background A.
            for (double side : {-10.0, 10.0}) {
                ui::Color off = at(r, side);
                EXPECT_LT(off.r, 0.05) << "r " << r << " side " << side;
                EXPECT_GT(off.b, 0.95) << "r " << r << " side " << side;
            }
        }
        // Guards against a loop that skips everything and so passes without testing. At 40 degrees
        // the radii from 95 to 205 stay inside the margin, which makes 23 probes.
        EXPECT_GT(checked, 15);
        // Upright and the other side: background A only; no green of the needle picture anywhere.
        EXPECT_GT(image->pixel(146 * 2, 100 * 2).b, 0.95);
        // The mirror image of the point at r = 100. In the second pass the needle stood here a
        // moment ago, so a mask that had not followed the turn would show red.
        EXPECT_GT(image
                      ->pixel(static_cast<int>((146 - 100 * std::sin(theta)) * 2),
                              static_cast<int>((249 - 100 * std::cos(theta)) * 2))
                      .b,
                  0.95);
        // A step of 3 pixels cannot jump over the needle's picture, which is 16 pixels wide at
        // this scale.
        for (int y = 0; y < image->pixelHeight(); y += 3)
            for (int x = 0; x < image->pixelWidth(); x += 3)
                ASSERT_LT(image->pixel(x, y).g, 0.05) << x << "," << y;
    }
}
