// Screen damage: the tracker's rectangles, and what views damage when they change (and when they
// do not): the areas a frame repaints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/damage.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/text.h"
#include "platform/ui/render.h"

using namespace ui;

namespace {

const Rect kScreen{0, 0, 400, 300};

std::shared_ptr<Image> blankPicture() {
    return Image::fromSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4), 1, "blank");
}

bool covers(const std::vector<Rect>& rects, const Rect& r) {
    for (const Rect& have : rects)
        if (have.minX() <= r.minX() && have.minY() <= r.minY() && have.maxX() >= r.maxX() && have.maxY() >= r.maxY())
            return true;
    return false;
}

// A picture whose every row differs from its neighbours, so a shift of any row shows.
std::shared_ptr<Image> stripedPicture(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    for (int y = 0; y < h; ++y) {
        cairo_set_source_rgb(cr, (y % 7) / 7.0, (y % 3) / 3.0, y / double(h));
        cairo_rectangle(cr, 0, y, w, 1);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return Image::fromSurface(s, 1, "striped");
}

bool samePixels(cairo_surface_t* a, cairo_surface_t* b) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int h = cairo_image_surface_get_height(a), stride = cairo_image_surface_get_stride(a);
    return std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b), std::size_t(h) * stride) == 0;
}

bool touches(const std::vector<Rect>& rects, const Rect& r) {
    for (const Rect& have : rects)
        if (!have.intersection(r).isZero()) return true;
    return false;
}

TEST(DamageTracker, KeepsJoinsAndGivesUpToTheWholeScreen) {
    struct Case {
        const char* what;
        std::vector<Rect> added;
        std::vector<Rect> expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"empty rectangles are no damage", {{10, 10, 0, 5}, {10, 10, 5, 0}}, {}},
        {"one inside another is dropped", {{10, 10, 50, 50}, {20, 20, 5, 5}}, {{10, 10, 50, 50}}},
        {"one around others replaces them", {{20, 20, 5, 5}, {30, 30, 5, 5}, {10, 10, 50, 50}}, {{10, 10, 50, 50}}},
        {"far apart stay apart", {{0, 0, 10, 10}, {200, 200, 10, 10}}, {{0, 0, 10, 10}, {200, 200, 10, 10}}},
        {"overlapping with a small box are joined", {{0, 0, 20, 10}, {10, 0, 20, 10}}, {{0, 0, 30, 10}}},
        {"clipped to the screen", {{390, 290, 50, 50}}, {{390, 290, 10, 10}}},
        {"off the screen is nothing", {{500, 0, 10, 10}}, {}},
        {"most of the screen is the screen", {{0, 0, 400, 190}}, {kScreen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DamageTracker t;
        for (const Rect& r : c.added) t.add(r);
        EXPECT_EQ(t.take(kScreen), c.expected);
        EXPECT_TRUE(t.isEmpty());
    }
}

TEST(DamageTracker, TooManyRectanglesOrAllOfItIsTheWholeScreen) {
    DamageTracker t;
    for (std::size_t i = 0; i < DamageTracker::kMaxRects; ++i) t.add({i * 12.0, 0, 5, 5});
    EXPECT_FALSE(t.isFull());
    t.add({0, 100, 5, 5});
    EXPECT_TRUE(t.isFull());
    EXPECT_EQ(t.take(kScreen), std::vector<Rect>{kScreen});
    t.addAll();
    t.add({1, 1, 1, 1});
    EXPECT_EQ(t.take(kScreen), std::vector<Rect>{kScreen});
    EXPECT_TRUE(t.take(kScreen).empty());
}

// A window-like tree: a root that records damage, a panel, and views on it.
class ViewDamage : public testing::Test {
  protected:
    void SetUp() override {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(10));
        loop.setClock(clock_);
        loop.bindToCurrentThread();
        // The clock starts again: animations of an earlier test ended on the last one.
        forgetAnimationsActiveUntil();
        setAnimationsEnabled(true);
        root = View::make(kScreen);
        root->setRecordsDamage(true);
        panel = View::make(Rect{100, 50, 200, 200});
        root->addSubview(panel);
        label = View::make<Label>(Rect{10, 10, 80, 20});
        label->setText("A4");
        panel->addSubview(label);
        image = View::make<ImageView>(Rect{10, 100, 40, 40});
        panel->addSubview(image);
        screenDamage().clear();
    }
    void TearDown() override {
        screenDamage().clear();
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
    }
    std::vector<Rect> damage() { return screenDamage().take(kScreen); }

    std::shared_ptr<platform::VirtualClock> clock_;
    std::shared_ptr<View> root, panel;
    std::shared_ptr<Label> label;
    std::shared_ptr<ImageView> image;
};

TEST_F(ViewDamage, SettersThatChangeNothingDamageNothing) {
    auto picture = blankPicture();
    image->setImage(picture);
    image->setTransform(AffineTransform::rotation(M_PI / 2));
    label->setFont(Font("HN-light", 20));
    label->setBackgroundColor(Color::white());
    screenDamage().clear();
    std::vector<std::pair<const char*, std::function<void()>>> same = {
        {"frame", [&] { label->setFrame(label->frame()); }},
        {"bounds", [&] { label->setBounds(label->bounds()); }},
        {"position", [&] { label->setPosition(label->position()); }},
        {"anchor", [&] { label->setAnchorPoint(label->anchorPoint()); }},
        {"hidden", [&] { label->setHidden(false); }},
        {"alpha", [&] { label->setAlpha(1.0); }},
        {"alpha in an animation", [&] { animate(0.5, [&] { label->setAlpha(1.0); }); }},
        {"background", [&] { label->setBackgroundColor(Color::white()); }},
        {"corner", [&] { label->setCornerRadius(0); }},
        {"clipping", [&] { label->setClipsToBounds(false); }},
        {"text", [&] { label->setText("A4"); }},
        {"font", [&] { label->setFont(Font("HN-light", 20)); }},
        {"text colour", [&] { label->setTextColor(label->textColor()); }},
        {"alignment", [&] { label->setTextAlignment(label->textAlignment()); }},
        {"lines", [&] { label->setNumberOfLines(label->numberOfLines()); }},
        {"picture", [&] { image->setImage(picture); }},
        {"content mode", [&] { image->setContentMode(image->contentMode()); }},
        {"transform", [&] { image->setTransform(AffineTransform::rotation(M_PI / 2)); }},
        {"the front view added again", [&] { panel->addSubview(image); }},
        {"the front view brought to the front", [&] { panel->bringSubviewToFront(image.get()); }},
        {"the back view sent to the back", [&] { panel->sendSubviewToBack(label.get()); }},
    };
    for (const auto& [what, change] : same) {
        SCOPED_TRACE(what);
        change();
        collectAnimationDamage();
        EXPECT_TRUE(damage().empty());
    }
}

TEST_F(ViewDamage, ChangesDamageWhereTheViewWasAndWhereItIsNow) {
    // In window points: the panel is at (100, 50).
    const Rect labelOnScreen{110, 60, 80, 20};
    // A new text: where the old and the new text put ink, not the whole reach of the font.
    TextStyle style;
    style.font = label->font();
    style.color = label->textColor();
    style.alignment = label->textAlignment();
    const Rect inkBefore = textInkRect("A4", style, label->bounds()).offset(110, 60);
    label->setText("B4");
    const Rect inkAfter = textInkRect("B4", style, label->bounds()).offset(110, 60);
    auto d = damage();
    ASSERT_FALSE(inkBefore.isEmpty());
    EXPECT_TRUE(covers(d, inkBefore));
    EXPECT_TRUE(covers(d, inkAfter));
    EXPECT_FALSE(touches(d, {110, 150, 40, 40})) << "the image view is not redrawn";
    double area = 0;
    for (const Rect& r : d) area += r.width() * r.height();
    const Rect extent = label->drawingExtent();
    EXPECT_LT(area, 0.5 * extent.width() * extent.height());
    // Whole extents when asked to (as tests comparing the two ask).
    setDamagesTightly(false);
    label->setText("C4");
    EXPECT_TRUE(covers(damage(), labelOnScreen));
    setDamagesTightly(true);

    label->setFrame({10, 150, 80, 20});
    d = damage();
    EXPECT_TRUE(covers(d, labelOnScreen)) << "where it was";
    EXPECT_TRUE(covers(d, {110, 200, 80, 20})) << "where it is";

    image->setHidden(true);
    EXPECT_TRUE(covers(damage(), {110, 150, 40, 40}));
    image->setImage(blankPicture());  // hidden: nothing shows
    EXPECT_TRUE(damage().empty());
    image->setHidden(false);
    EXPECT_TRUE(covers(damage(), {110, 150, 40, 40}));

    image->removeFromSuperview();
    EXPECT_TRUE(covers(damage(), {110, 150, 40, 40}));
    image->setFrame({0, 0, 10, 10});  // out of the window: no damage
    EXPECT_TRUE(damage().empty());
    root->addSubview(image);
    EXPECT_TRUE(covers(damage(), {0, 0, 10, 10}));

    // A change in a clipping panel damages no more than the panel shows.
    panel->setClipsToBounds(true);
    damage();
    label->setFrame({150, 150, 200, 20});
    for (const Rect& r : damage()) EXPECT_LE(r.maxX(), 301) << toString(r);
}

TEST_F(ViewDamage, TreesOffTheScreenAndUnderHiddenViewsDamageNothing) {
    auto loose = View::make<Label>(Rect{0, 0, 50, 20});
    loose->setText("x");
    loose->setFrame({5, 5, 50, 20});
    panel->setHidden(true);
    damage();
    label->setText("C4");
    label->setFrame({0, 0, 10, 10});
    EXPECT_TRUE(damage().empty());
    // A whole-screen request still damages everything.
    setDisplayNeedsUpdate();
    EXPECT_EQ(damage(), std::vector<Rect>{kScreen});
}

TEST_F(ViewDamage, AnAnimationDamagesItsPathFrameByFrameUntilItEnds) {
    image->setFrame({90, 90, 100, 10});  // a bar turning about its middle, (240, 145) on screen
    damage();
    animate(0.5, [&] { image->setTransform(AffineTransform::rotation(M_PI / 2)); });
    Rect unionOfFrames;
    int frames = 0;
    for (int i = 0; i < 40; ++i) {
        platform::MainLoop::main().runForSeconds(1.0 / 60);
        collectAnimationDamage();
        auto d = damage();
        if (d.empty()) break;
        ++frames;
        for (const Rect& r : d) unionOfFrames = unionOfFrames.unionWith(r);
    }
    // About 30 frames of half a second, covering the bar's sweep (lying, then standing), and then quiet.
    EXPECT_GE(frames, 29);
    EXPECT_LT(frames, 40);
    EXPECT_TRUE(covers({unionOfFrames}, {190, 140, 100, 10}));
    EXPECT_TRUE(covers({unionOfFrames}, {235, 95, 10, 100}));
    collectAnimationDamage();
    EXPECT_TRUE(damage().empty());
}

TEST_F(ViewDamage, APictureThatStaysPutWhileItsClipMovesDamagesOnlyTheStripsBetweenTheEdges) {
    // The panel is at (100, 50): the view's frame (10, y, 20, h) is (110, 50 + y, 20, h) on screen.
    // Fractional edges, as a level bar has, must repaint their antialiased rows too.
    struct Case {
        const char* what;
        ContentMode mode;
        bool clips;
        double corner;
        Rect from, to;
        bool stripsOnly;  // else the whole of both frames
    } cases[] = {
        {"a bar rising from its bottom edge", ContentMode::Bottom, true, 0, {10, 100, 20, 40}, {10, 80.3, 20, 59.7}, true},
        {"a bar falling to its bottom edge", ContentMode::Bottom, true, 0, {10, 80, 20, 60}, {10, 110.6, 20, 29.4}, true},
        {"a picture pinned at the top, shortened", ContentMode::Top, true, 0, {10, 80, 20, 60}, {10, 80, 20, 30.25}, true},
        {"a centred picture, clipped wider on both sides", ContentMode::Center, true, 0, {10, 80, 20, 60}, {5, 80, 30, 60}, true},
        {"an emptied bar", ContentMode::Bottom, true, 0, {10, 80, 20, 60}, {10, 140, 20, 0}, true},
        {"the bottom edge moves the picture", ContentMode::Bottom, true, 0, {10, 80, 20, 60}, {10, 80, 20, 50}, false},
        {"a stretched picture", ContentMode::ScaleToFill, true, 0, {10, 80, 20, 60}, {10, 100, 20, 40}, false},
        {"a picture not clipped", ContentMode::Bottom, false, 0, {10, 80, 20, 60}, {10, 100, 20, 40}, false},
        {"rounded corners move with the edge", ContentMode::Bottom, true, 4, {10, 80, 20, 60}, {10, 100, 20, 40}, false},
    };
    const Size size = kScreen.size;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image->setImage(stripedPicture(20, 80));
        image->setContentMode(c.mode);
        image->setClipsToBounds(c.clips);
        image->setCornerRadius(c.corner);
        image->setBackgroundColor(Color(0.2, 0.4, 0.6, 0.5));
        image->setFrame(c.from);
        Renderer kept(size, 2);
        kept.render(*root);
        damage();

        image->setFrame(c.to);
        const auto d = damage();
        const Rect was = c.from.offset(100, 50), is = c.to.offset(100, 50);
        // Rows inside both frames, away from the moving edges.
        const Rect inside = was.intersection(is).inset(3, 3);
        if (c.stripsOnly) {
            ASSERT_FALSE(d.empty());
            if (!inside.isEmpty()) {
                EXPECT_FALSE(touches(d, inside)) << "repaints what did not change";
            }
        } else {
            EXPECT_TRUE(covers(d, was));
            EXPECT_TRUE(covers(d, is));
        }
        // Repainting only that damage gives the picture a whole frame gives.
        kept.render(*root, d, Color::black());
        Renderer whole(size, 2);
        whole.render(*root);
        EXPECT_TRUE(samePixels(kept.surface(), whole.surface()));
    }
}

TEST_F(ViewDamage, ATurningPictureHasFilteredEdgesWhileItTurnsAndCutOnesAtRest) {
    // A needle-like picture turned in an animation. Mid-turn it may differ from an exactly cut
    // drawing only along its edges; at rest it is the exact drawing again. (Its pixels reach its
    // edges: with a transparent border, as the screens' needles have, the two drawings hardly differ.)
    auto needle = [] {
        ImageContext ctx({10, 62}, 1);
        for (int y = 0; y < 62; ++y) {
            cairo_set_source_rgb(ctx.context(), 0.9, (y % 5) / 5.0, 0.2);
            cairo_rectangle(ctx.context(), 0, y, 10, 1);
            cairo_fill(ctx.context());
        }
        return ctx.image();
    }();
    image->setImage(needle);
    image->setFrame({90, 40, 10, 62});
    const Rect frame = image->frame();
    // The same picture standing still at a given turn, drawn on its own.
    auto still = [&](const AffineTransform& t) {
        auto r = View::make(kScreen);
        auto p = View::make(Rect{100, 50, 200, 200});
        r->addSubview(p);
        auto v = View::make<ImageView>(needle);
        v->setFrame(frame);
        v->setTransform(t);
        p->addSubview(v);
        Renderer out(kScreen.size, 1);
        out.render(*r);
        return out.snapshot();
    };
    label->setHidden(true);
    animate(0.5, [&] { image->setTransform(AffineTransform::rotation(0.3)); });
    platform::MainLoop::main().runForSeconds(0.25);
    const AffineTransform midTurn = image->presentationTransform();
    ASSERT_GT(std::fabs(std::atan2(midTurn.b, midTurn.a)), 0.05);
    Renderer moving(kScreen.size, 1);
    moving.render(*root);
    auto turning = moving.snapshot();
    auto exact = still(midTurn);
    // Where each pixel's centre lies from the picture's rectangle, in picture points (the picture
    // turns about its centre, at (240, 121) on the screen).
    const double angle = std::atan2(midTurn.b, midTurn.a);
    int edgeDifferences = 0;
    for (int y = 0; y < int(kScreen.height()); ++y)
        for (int x = 0; x < int(kScreen.width()); ++x) {
            if (turning->pixel(x, y) == exact->pixel(x, y)) continue;
            const double dx = x + 0.5 - (100 + frame.midX()), dy = y + 0.5 - (50 + frame.midY());
            const double u = std::cos(angle) * dx + std::sin(angle) * dy + 5;
            const double v = -std::sin(angle) * dx + std::cos(angle) * dy + 31;
            const double fromEdge = std::min(std::min(u, 10 - u), std::min(v, 62 - v));
            EXPECT_LE(std::fabs(fromEdge), 1.5) << "(" << x << ", " << y << ") differs away from the edges";
            ++edgeDifferences;
        }
    EXPECT_GT(edgeDifferences, 0) << "a turning picture is drawn with cut edges";

    platform::MainLoop::main().runForSeconds(0.5);
    ASSERT_FALSE(image->hasAnimations());
    Renderer rest(kScreen.size, 1);
    rest.render(*root);
    auto atRest = rest.snapshot();
    auto exactAtRest = still(AffineTransform::rotation(0.3));
    for (int y = 0; y < int(kScreen.height()); ++y)
        for (int x = 0; x < int(kScreen.width()); ++x)
            ASSERT_TRUE(atRest->pixel(x, y) == exactAtRest->pixel(x, y)) << "(" << x << ", " << y << ")";
}

// A needle as the screens draw one: a thin opaque line with a pointed tip, in a wide transparent
// picture with a transparent border outside it.
std::shared_ptr<Image> needlePicture() {
    ImageContext ctx({27, 339}, 1);
    cairo_t* cr = ctx.context();
    cairo_move_to(cr, 13.5, 1);
    cairo_line_to(cr, 15.5, 12);
    cairo_line_to(cr, 15.5, 338);
    cairo_line_to(cr, 11.5, 338);
    cairo_line_to(cr, 11.5, 12);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.9, 0.2, 0.1);
    cairo_fill(cr);
    // A round foot, three times as wide as the line.
    cairo_arc(cr, 13.5, 326, 6, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.35, 0.35, 0.4);
    cairo_fill(cr);
    return ctx.image("needle");
}

// Where two frames differ: the largest difference of a colour channel, and the first pixel that
// differs by that much ("" when they are the same).
std::string largestDifference(cairo_surface_t* a, cairo_surface_t* b, int* most = nullptr) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    const int stride = cairo_image_surface_get_stride(a);
    int largest = 0;
    std::string where;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t at = std::size_t(y) * stride + std::size_t(x) * 4;
            for (int c = 0; c < 4; ++c) {
                const int d = std::abs(cairo_image_surface_get_data(a)[at + c] - cairo_image_surface_get_data(b)[at + c]);
                if (d <= largest) continue;
                largest = d;
                where = "by " + std::to_string(d) + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
    if (most) *most = largest;
    return where;
}

// A long needle pivoting about its foot below the screen, over a striped background, as it follows
// results: each frame of a turn repaints only bands along the needle's slant, and the screen at rest
// is exactly a whole frame drawn afresh (mid-turn, the needle drawn in bands may differ from a whole
// frame by a level: the filter's steps start from a band's edge).
TEST_F(ViewDamage, ATurningNeedleDamagesBandsAlongItsSlantAndRestsOnTheWholeFrame) {
    for (double scale : {1.0, 2.0}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        auto screen = View::make(kScreen);
        screen->setRecordsDamage(true);
        auto background = View::make<ImageView>(stripedPicture(400, 300));
        screen->addSubview(background);
        auto needle = View::make<ImageView>(needlePicture());
        needle->setFrame({187.5, 150, 25, 337});
        needle->setAnchorPoint({0.5, 1.0});  // the foot at (200, 318.5), the tip above the screen
        screen->addSubview(needle);
        Renderer kept(kScreen.size, scale);
        kept.render(*screen, Color::black());
        screenDamage().clear();
        double damaged = 0, boxes = 0;
        int frames = 0;
        auto whole = [&] {
            auto r = std::make_unique<Renderer>(kScreen.size, scale);
            r->render(*screen, Color::black());
            return r;
        };
        // Far and near, retargeted in the middle of a turn, and at rest.
        for (double degrees : {-30.0, 36.0, 33.0, 2.0, -1.0}) {
            SCOPED_TRACE("turning to " + std::to_string(degrees) + " degrees");
            animate(0.5, [&] { needle->setTransform(AffineTransform::rotation(degrees * M_PI / 180)); });
            const bool retargeted = degrees == 36.0;
            for (int i = 0; i < (retargeted ? 8 : 40); ++i) {
                platform::MainLoop::main().runForSeconds(1.0 / 60);
                collectAnimationDamage();
                auto d = damage();
                if (d.empty()) continue;
                ++frames;
                kept.render(*screen, d, Color::black());
                int most = 0;
                const std::string where = largestDifference(kept.surface(), whole()->surface(), &most);
                if (!needle->hasAnimations()) {
                    EXPECT_EQ(where, "") << "at rest, frame " << i;
                    continue;
                }
                EXPECT_LE(most, 2) << where << ", frame " << i;
                Rect box;
                for (const Rect& r : d) {
                    damaged += r.width() * r.height();
                    box = box.unionWith(r);
                }
                boxes += box.width() * box.height();
            }
            if (!retargeted) {
                ASSERT_FALSE(needle->hasAnimations());
                EXPECT_EQ(largestDifference(kept.surface(), whole()->surface()), "");
            }
        }
        EXPECT_GT(frames, 100);
        // Mid-turn, the bands cover a small part of the boxes around them: along the line they are
        // narrower than the foot (as wide as the foot all along, they would cover 41%).
        EXPECT_LT(damaged, 0.38 * boxes);
    }
}

// Given the screen's pixels per point, frames are drawn as moving views move by half a pixel or
// more, or when anything else changed, and at the end of each animation; the moment the next one
// is worth drawing is known in advance, and every frame still equals a whole frame.
TEST_F(ViewDamage, FramesAreDrawnAsViewsMoveByHalfAPixelAndAtTheEnd) {
    struct Case {
        const char* what;
        double pixelsPerPoint, points;  // how far the picture slides in half a second
        // Frames drawn: the first (the start of a change is drawn), the one the label's change
        // brings, those of the motion, and the last, at rest.
        int fewest, most;
    } cases[] = {
        {"a slide of a third of a pixel: no frame of the motion", 1, 0.33, 3, 3},
        {"two pixels: one each half pixel", 1, 2, 5, 7},
        {"two pixels at two pixels a point", 2, 2, 9, 11},
        {"forty pixels: every frame of the half second", 1, 40, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto screen = View::make(kScreen);
        screen->setRecordsDamage(true);
        screen->addSubview(View::make<ImageView>(stripedPicture(400, 300)));
        auto moving = View::make<ImageView>(stripedPicture(40, 40));
        moving->setFrame({100, 100, 40, 40});
        screen->addSubview(moving);
        auto note = View::make<Label>(Rect{10, 10, 80, 20});
        note->setText("A4");
        screen->addSubview(note);
        Renderer kept(kScreen.size, c.pixelsPerPoint);
        kept.render(*screen, Color::black());
        screenDamage().clear();
        auto& loop = platform::MainLoop::main();
        animate({.duration = 0.5, .curve = Curve::Linear},
                [&] { moving->setTransform(AffineTransform::translation(c.points, 0)); });
        int frames = 0;
        for (int i = 1; i <= 40; ++i) {
            const platform::Nanos at = loop.now() + platform::secondsToNanos(1.0 / 60);
            if (i == 12) note->setText("B4");  // something else changes: that frame is drawn
            // While something moves, the moment foreseen is the moment a frame is drawn: a loop
            // sleeping until then neither wakes for nothing nor misses a frame.
            const bool animating = loop.now() < animationsActiveUntil();
            const platform::Nanos worth = nextFrameWorthDrawing(at, c.pixelsPerPoint);
            ASSERT_GE(worth, at);
            clock_->set(at);
            collectAnimationDamage(c.pixelsPerPoint);
            auto d = damage();
            if (animating) {
                EXPECT_EQ(d.empty(), worth > at) << "frame " << i;
            }
            if (d.empty()) continue;
            ++frames;
            kept.render(*screen, d, Color::black());
            Renderer whole(kScreen.size, c.pixelsPerPoint);
            whole.render(*screen, Color::black());
            EXPECT_EQ(largestDifference(kept.surface(), whole.surface()), "") << "frame " << i;
        }
        EXPECT_FALSE(moving->hasAnimations());
        EXPECT_GE(frames, c.fewest);
        EXPECT_LE(frames, c.most);
        Renderer whole(kScreen.size, c.pixelsPerPoint);
        whole.render(*screen, Color::black());
        EXPECT_EQ(largestDifference(kept.surface(), whole.surface()), "") << "at rest";
    }
}

// A picture with transparent margins paints only where it has pixels (and as far as its filter
// reaches around them); it draws within its bounds and its picture's rectangle, which may be larger;
// changes damage what it drew before and draws after.
TEST_F(ViewDamage, APicturePaintsWhereItHasPixelsAndDrawsWithinItsRectangle) {
    ImageContext ctx({40, 20}, 1);
    cairo_rectangle(ctx.context(), 10, 5, 10, 4);
    cairo_set_source_rgb(ctx.context(), 0, 0.5, 1);
    cairo_fill(ctx.context());
    auto framed = ctx.image("framed");
    EXPECT_EQ(framed->opaqueRect(), Rect(10, 5, 10, 4));
    EXPECT_TRUE(blankPicture()->opaqueRect().isZero());
    // Row by row: strips that together make the opaque rectangle; a needle's line is narrower than
    // its foot.
    Rect joined;
    for (const Rect& strip : framed->opaqueStrips()) joined = joined.unionWith(strip);
    EXPECT_EQ(joined, framed->opaqueRect());
    EXPECT_TRUE(blankPicture()->opaqueStrips().empty());
    const std::vector<Rect> needle = needlePicture()->opaqueStrips();
    ASSERT_EQ(needle.size(), static_cast<std::size_t>(Image::kOpaqueStrips));
    EXPECT_LE(needle[0].width(), 5);
    EXPECT_LE(needle[8].width(), 5);
    EXPECT_GE(needle.back().width(), 12);

    struct Case {
        const char* what;
        Rect frame;
        ContentMode mode;
        bool background;
        Rect painted, drawn;  // in bounds coordinates
    } cases[] = {
        // The opaque 10x4 at (10, 5) and a picture pixel around it (four when the picture is shrunk
        // below 0.6 of its size), within the picture.
        {"natural size", {0, 0, 40, 20}, ContentMode::ScaleToFill, false, {9, 4, 12, 6}, {0, 0, 40, 20}},
        {"stretched twice as wide", {0, 0, 80, 20}, ContentMode::ScaleToFill, false, {18, 4, 24, 6}, {0, 0, 80, 20}},
        {"shrunk to half", {0, 0, 20, 10}, ContentMode::ScaleToFill, false, {3, 0.5, 9, 6}, {0, 0, 20, 10}},
        {"centred in a smaller frame, beyond its bounds", {0, 0, 10, 10}, ContentMode::Center, false,
         {-6, -1, 12, 6}, {-15, -5, 40, 20}},
        {"with a background colour: the bounds too", {0, 0, 10, 10}, ContentMode::Center, true, {-6, -1, 16, 11},
         {-15, -5, 40, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = View::make<ImageView>(framed);
        v->setFrame(c.frame);
        v->setContentMode(c.mode);
        if (c.background) v->setBackgroundColor(Color::white());
        EXPECT_EQ(v->paintedExtent(), c.painted);
        EXPECT_EQ(v->drawingExtent(), c.drawn);
        Rect parts;
        for (const Rect& part : v->paintedParts()) parts = parts.unionWith(part);
        EXPECT_EQ(parts, c.painted);
    }

    // Drawn, changed and drawn again in the damage only: the same as whole frames.
    auto screen = View::make(kScreen);
    screen->setRecordsDamage(true);
    screen->addSubview(View::make<ImageView>(stripedPicture(400, 300)));
    auto v = View::make<ImageView>(framed);
    v->setFrame({100, 100, 40, 20});
    screen->addSubview(v);
    Renderer kept(kScreen.size, 2);
    kept.render(*screen, Color::black());
    screenDamage().clear();
    ImageContext other({60, 30}, 1);
    cairo_rectangle(other.context(), 50, 22, 6, 6);
    cairo_set_source_rgb(other.context(), 1, 1, 0);
    cairo_fill(other.context());
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"centred in a small frame", [&] {
             v->setContentMode(ContentMode::Center);
             v->setFrame({110, 100, 10, 10});
         }},
        {"a larger picture, reaching further", [&] { v->setImage(other.image("other")); }},
        {"back", [&] { v->setImage(framed); }},
        {"placed at the top", [&] { v->setContentMode(ContentMode::Top); }},
        {"turned", [&] { v->setTransform(AffineTransform::rotation(0.7)); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change();
        auto d = damage();
        EXPECT_FALSE(touches(d, {0, 0, 60, 300})) << "far from the picture";
        kept.render(*screen, d, Color::black());
        Renderer whole(kScreen.size, 2);
        whole.render(*screen, Color::black());
        EXPECT_EQ(largestDifference(kept.surface(), whole.surface()), "");
    }
}

}  // namespace
