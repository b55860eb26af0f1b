// What drawing remembers (each view's extent from frame to frame, text sizes and laid-out texts, one
// animation moment per frame) must never change what it draws: frames drawn through the renderer are
// compared pixel by pixel with the same drawing done view by view without any of it, over turned
// needles at many angles, sizes and scales, clipped, masked and cut by damage rectangles, over changes
// of every kind made between frames, and over labels of every kind drawn again; and a change made
// while drawing is seen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/control.h"
#include "platform/ui/damage.h"
#include "platform/ui/font.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/render.h"
#include "platform/ui/text.h"
#include "platform/ui/view.h"

using namespace ui;

namespace {

// Each test here sets a remembered result beside one worked out afresh and expects no difference.
// A shared scene builder supplies the view tree, and a scope guard switches remembering off for
// the reference side, so both sides draw the same live tree and differ only in what drawing may
// reuse. The pictures are held in renderers that keep their surface between frames, so a region
// wrongly left undrawn shows up as well as one wrongly drawn. The main loop, the screen damage and
// the font table are shared by the whole program, so tests that touch them set them up first and
// put them back at the end.
const Rect kScreen{0, 0, 320, 240};

// A needle picture: opaque in the middle, fading to the sides, with a transparent border.
std::shared_ptr<Image> needlePicture(Size size, double scale) {
    // The canvas is two units larger each way and the fill starts at (1, 1), which leaves a border
    // one unit wide. A {6, 100} needle gives an 8 by 102 picture, the same size as the frame
    // buildScene gives its view, so the two must change together.
    ImageContext ctx({size.width + 2, size.height + 2}, scale);
    cairo_t* cr = ctx.context();
    // The gradient spans just the painted part, from x = 1 to width + 1, so the opaque stop at 0.5
    // falls on the needle's middle line.
    cairo_pattern_t* g = cairo_pattern_create_linear(1, 0, size.width + 1, 0);
    cairo_pattern_add_color_stop_rgba(g, 0, 0.9, 0.2, 0.1, 0.3);
    cairo_pattern_add_color_stop_rgba(g, 0.5, 1, 0.9, 0.2, 1);
    cairo_pattern_add_color_stop_rgba(g, 1, 0.2, 0.3, 0.9, 0.5);
    cairo_set_source(cr, g);
    cairo_rectangle(cr, 1, 1, size.width, size.height);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    return ctx.image("needle");
}

// Bands six units wide whose red repeats every three bands and blue every two, so the pattern
// repeats every 36 units and a shifted picture shows. The last band may run past the edge: at
// width 320 band 53 starts at 318. The picture is made at scale 2 whatever scale the scene is
// drawn at.
std::shared_ptr<Image> stripes(Size size) {
    ImageContext ctx(size, 2);
    cairo_t* cr = ctx.context();
    for (int i = 0; i * 6 < size.width; ++i) {
        cairo_set_source_rgba(cr, (i % 3) / 2.0, 0.5, 1 - (i % 2), 1);
        cairo_rectangle(cr, i * 6, 0, 6, size.height);
        cairo_fill(cr);
    }
    return ctx.image("stripes");
}

// The screen: a dial picture, a panel (clipping or not) holding the turned needle (or the needle
// masking a striped picture), a button whose title decides where it may draw, and labels.
struct Scene {
    std::shared_ptr<View> root;
    std::shared_ptr<ImageView> needle;
};

// The order of adding matters to callers: the root holds the dial, the panel and the button at 0,
// 1 and 2, and an unmasked panel holds the needle and then the note. The test of changes between
// frames finds its views by these indices.
Scene buildScene(Size needleSize, double degrees, bool clipPanel, bool masked, double scale) {
    Scene s;
    s.root = View::make(kScreen);
    s.root->setBackgroundColor(Color::rgb255(33, 33, 33));
    auto dial = View::make<ImageView>(stripes({kScreen.width(), kScreen.height()}));
    dial->setFrame(kScreen);
    dial->setAlpha(0.3);
    s.root->addSubview(dial);
    auto panel = View::make(Rect{40, 20, 240, 160});
    panel->setClipsToBounds(clipPanel);
    s.root->addSubview(panel);
    s.needle = View::make<ImageView>(needlePicture(needleSize, scale));
    s.needle->setAnchorPoint({0.5, 1.0});
    // With the anchor already at the bottom middle, this frame puts the pivot at (120, 150) in the
    // panel for any needle size: x is 120 - w/2 - 1 + (w + 2)/2, and y is 150 - h - 2 + (h + 2).
    // On the screen that is (160, 170). A needle 220 high starts at y = -72, above the panel's
    // top, which gives a clipping panel something to cut.
    s.needle->setFrame({120 - needleSize.width / 2 - 1, 150 - needleSize.height - 2, needleSize.width + 2,
                        needleSize.height + 2});
    s.needle->setTransform(AffineTransform::rotation(degrees * M_PI / 180));
    if (masked) {
        auto behind = View::make<ImageView>(stripes({240, 160}));
        behind->setFrame({0, 0, 240, 160});
        panel->addSubview(behind);
        panel->addSubview(s.needle);
        behind->setMaskView(s.needle);
    } else {
        panel->addSubview(s.needle);
    }
    auto button = View::make<Button>(Rect{10, 190, 60, 30});
    button->setTitle("show Target pitches");
    button->setTitleColor(Color::white());
    button->setTitleFont(Font("System", 9));
    s.root->addSubview(button);
    auto note = View::make<Label>(Rect{200, 190, 80, 40});
    // In the panel's coordinates the note starts at y = 190, below the panel's own height of 160,
    // and ends at x = 280, past its width of 240. Without clipping it therefore widens the panel's
    // extent beyond its bounds; with clipping it is cut away whole.
    note->setText("B\u266D4");
    note->setFont(Font("IsbitPro-Regular", 30));
    note->setTextColor(Color::white());
    note->setTextAlignment(TextAlignment::Center);
    panel->addSubview(note);
    return s;
}

// While one lives, drawing works everything out afresh: no remembered extents or laid-out texts.
class Unremembered {
  public:
    // Both switches are global, so this affects every view and text, not one tree.
    Unremembered() {
        View::setRemembersExtents(false);
        setRemembersTextLayouts(false);
    }
    // Both are set to true, not to what they were before. Two of these must therefore not overlap,
    // since the first to end would turn remembering back on for the other.
    ~Unremembered() {
        View::setRemembersExtents(true);
        setRemembersTextLayouts(true);
    }
};

// The same drawing as Renderer::render(root, damage, background), view by view, remembering nothing.
void drawPlainly(cairo_surface_t* surface, View& root, const std::vector<PixelRect>& pixels, double scale) {
    // Lives to the end of the function, so it covers the whole of root.render below.
    Unremembered fresh;
    cairo_t* cr = cairo_create(surface);
    // The rectangles are in device pixels, so they are added before the scale is set. Together
    // they form one clip; with an empty list the clip is empty and nothing is drawn.
    for (const PixelRect& p : pixels) cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_clip(cr);
    // SOURCE replaces what the last frame left inside the clip with opaque black. Under OVER the
    // translucent views would then blend with that black and not with their own earlier drawing,
    // so OVER has to be back before the views draw.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, scale, scale);
    root.render(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
}

// Returns the number of pixel rows that differ, not of single pixels, so it is useful for
// comparing with 0. The size is taken from the first surface, and the second must be at least as
// large and use four bytes per pixel too.
long differingPixels(cairo_surface_t* a, cairo_surface_t* b) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    long n = 0;
    // Rows are compared one at a time because a stride may be longer than 4 * w, and the padding
    // bytes after a row are not part of the picture.
    for (int y = 0; y < h; ++y)
        n += std::memcmp(cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a),
                         cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b), 4 * w) != 0;
    return n;
}

}  // namespace

// Two surfaces start from the same full drawing and are then repainted in step, one by the
// renderer and one by drawPlainly. Neither is cleared between damages, so a mistake in one frame
// can also show in the later ones.
TEST(FrameMemo, RememberingWhileDrawingDrawsTheSamePixels) {
    struct Case {
        const char* what;
        Size needle;
        double degrees;
        bool clip, masked;
    } cases[] = {
        {"upright", {6, 100}, 0, false, false},
        {"a right angle", {6, 100}, 90, false, false},
        {"a slant", {6, 100}, 24, false, false},
        {"the other way, far", {8, 140}, -40, false, false},
        {"a hair off upright", {6, 100}, 0.8, false, false},
        {"upside down", {6, 100}, 179, false, false},
        {"a tiny needle", {1, 1}, 33, false, false},
        {"cut by a clipping panel", {10, 220}, 30, true, false},
        {"masking a picture", {8, 130}, -24, false, true},
        {"masking, clipped, upright", {8, 200}, 0, true, true},
    };
    // Damage that holds the needle, cuts through it, misses it, and the whole screen.
    const std::vector<std::vector<Rect>> damages = {
        {kScreen},
        {{150, 60, 30, 20}},
        {{100, 100, 70, 9}, {158, 150, 5, 40}},
        {{0, 0, 30, 30}},
        {{130.5, 40.25, 50.5, 120.75}},
    };
    for (double scale : {1.0, 2.0, 3.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at scale " + std::to_string(scale));
            Scene s = buildScene(c.needle, c.degrees, c.clip, c.masked, scale);
            Renderer remembered(kScreen.size, scale), plain(kScreen.size, scale);
            remembered.render(*s.root, Color::black());
            plain.render(*s.root, Color::black());
            // The angle grows by 0.7 degrees per damage, from 0.7 to 3.5 beyond the case's own.
            // The upside-down needle thus goes from 179.7 to 180.4 and passes the half turn
            // between two frames.
            for (std::size_t i = 0; i < damages.size(); ++i) {
                // The needle moves a little between frames, as it does while it turns.
                s.needle->setTransform(AffineTransform::rotation((c.degrees + 0.7 * (i + 1)) * M_PI / 180));
                // The renderer returns the pixels it repainted, and the plain drawing is given
                // exactly those. Damage such as {130.5, 40.25, ...} does not lie on the pixel
                // grid, so working out the rounding separately here could differ from the
                // renderer's.
                auto pixels = remembered.render(*s.root, damages[i], Color::black());
                // The needle has moved but the damage need not cover where it was or is. Outside
                // the damage both surfaces keep the older needle, so they still have to match over
                // the whole screen.
                drawPlainly(plain.surface(), *s.root, pixels, scale);
                EXPECT_EQ(differingPixels(remembered.surface(), plain.surface()), 0) << "damage " << i;
            }
        }
    }
}

namespace {

// Parents come before their children, and a mask is followed as well as the subviews. A mask that
// is also a subview is listed twice, which only makes staleExtent check it twice.
void collectViews(View& v, std::vector<View*>& out) {
    out.push_back(&v);
    for (const auto& child : v.subviews()) collectViews(*child, out);
    if (v.maskView()) collectViews(*v.maskView(), out);
}

// Each view's remembered extent against one worked out afresh; the first that differs, if any.
std::string staleExtent(View& root) {
    std::vector<View*> views;
    collectViews(root, views);
    std::vector<Rect> remembered;
    // All the remembered answers are gathered before the guard below is made; asked after it, they
    // would be worked out afresh and the comparison would prove nothing.
    for (View* v : views) remembered.push_back(v->extentInSuperview());
    Unremembered fresh;
    for (std::size_t i = 0; i < views.size(); ++i) {
        Rect now = views[i]->extentInSuperview();
        if (!(now == remembered[i]))
            return std::string(views[i]->className()) + " '" + views[i]->name() + "' remembered " +
                   toString(remembered[i]) + ", now " + toString(now);
    }
    // Empty means that every view in the tree agreed; callers compare with "" so that a failure
    // prints the view and both rectangles.
    return {};
}

}  // namespace

// One tree and one renderer live through the whole list of changes, so each change starts from
// what the earlier ones left remembered. The order of the list matters: the far view, for
// instance, is added before the panel clips and leaves after the panel has scrolled.
TEST(FrameMemo, ExtentsRememberedFromFrameToFrameFollowEveryChange) {
    auto& loop = platform::MainLoop::main();
    loop.resetForTesting();
    // Time moves only when the test advances this clock, so animations stand at the same moment
    // for the kept drawing and for the fresh one it is compared with.
    auto clock = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(20));
    loop.setClock(clock);
    loop.bindToCurrentThread();
    setAnimationsEnabled(true);
    screenDamage().clear();

    Scene s = buildScene({8, 120}, 20, false, false, 2);
    // Changes to the tree have to reach screenDamage, as that is all the kept renderer is told
    // about what to redraw.
    s.root->setRecordsDamage(true);
    View& panel = *s.root->subviews()[1];
    auto* button = dynamic_cast<Button*>(s.root->subviews()[2].get());
    auto* note = dynamic_cast<Label*>(panel.subviews()[1].get());
    ASSERT_TRUE(button && note);
    auto behind = View::make<ImageView>(stripes({240, 160}));
    behind->setFrame({0, 0, 240, 160});
    behind->setName("behind");
    auto far = View::make(Rect{300, 150, 30, 30});
    far->setBackgroundColor(Color::rgb255(200, 40, 40));
    far->setName("far");

    struct Change {
        const char* what;
        std::function<void()> make;
        double seconds = 0;  // the clock then runs this long in frames of 1/30 s
    };
    const std::vector<Change> changes = {
        {"the needle moves", [&] { s.needle->setFrame({30, 10, 10, 122}); }},
        {"the needle turns", [&] { s.needle->setTransform(AffineTransform::rotation(-35 * M_PI / 180)); }},
        {"the needle turns slowly", [&] {
             // The delay and the turn take 0.6 s together and the clock runs for 0.8 s, so the
             // frames cover the wait, the turn and the time after its end.
             animate({.duration = 0.5, .delay = 0.1, .curve = Curve::Linear},
                     [&] { s.needle->setTransform(AffineTransform::rotation(40 * M_PI / 180)); });
         }, 0.8},
        {"a turn is stopped half way", [&] {
             // The turn lasts a second but the clock runs for only 0.3 s. The next change
             // therefore sets a transform while this animation is still under way.
             animate(1, [&] { s.needle->setTransform(AffineTransform::rotation(-10 * M_PI / 180)); });
         }, 0.3},
        {"...and set at once", [&] { s.needle->setTransform(AffineTransform::rotation(5 * M_PI / 180)); }},
        {"the panel turns slowly", [&] {
             // Here the needle's parent turns, 0.4 s of movement within 0.6 s of frames, so the
             // panel's extent changes while the needle's own frame and transform stay as they
             // were.
             animate(0.4, [&] { panel.setTransform(AffineTransform::rotation(3 * M_PI / 180)); });
         }, 0.6},
        {"the note grows", [&] { note->setFont(Font("IsbitPro-Regular", 52)); }},
        {"the note hides", [&] { note->setHidden(true); }},
        {"the note shows", [&] { note->setHidden(false); }},
        {"a view is added beyond the panel", [&] { panel.addSubview(far); }},
        {"the panel clips", [&] { panel.setClipsToBounds(true); }},
        {"the panel stops clipping", [&] { panel.setClipsToBounds(false); }},
        {"the panel scrolls", [&] { panel.setBounds({-12, 9, 240, 160}); }},
        {"the panel's anchor moves", [&] { panel.setAnchorPoint({0, 0}); }},
        {"the far view leaves", [&] { far->removeFromSuperview(); }},
        {"a picture goes behind the needle", [&] { panel.insertSubview(behind, 0); }},
        {"the needle masks it", [&] { behind->setMaskView(s.needle); }},
        {"the masking needle turns", [&] { s.needle->setTransform(AffineTransform::rotation(-28 * M_PI / 180)); }},
        {"the mask goes", [&] { behind->setMaskView(nullptr); }},
        {"the button's title grows", [&] { button->setTitle("show all the Target pitches of the tuning"); }},
        {"the button is pressed", [&] { button->setHighlighted(true); }},
        {"the font table changes", [&] { ASSERT_TRUE(FontRegistry::shared().loadTable("System = DejaVu Sans Mono\n")); }},
        {"the font table comes back", [&] { ASSERT_TRUE(FontRegistry::shared().loadTable(FontRegistry::builtInTable())); }},
        {"the panel is brought to the front", [&] { s.root->bringSubviewToFront(&panel); }},
        {"the panel leaves", [&] { panel.removeFromSuperview(); }},
    };
    // The last change takes the panel out of the root. This owner keeps it alive, and with it the
    // note, which the changes reach through a plain pointer.
    std::shared_ptr<View> keepPanel = s.root->subviews()[1];
    Renderer kept(kScreen.size, 2);
    kept.render(*s.root, Color::black());
    // Animated views must add their damage before the damage is taken, or this frame would be
    // drawn without the places they moved through. Only the taken damage is redrawn, so the
    // surface carries over everything else.
    auto frame = [&] {
        collectAnimationDamage();
        auto damage = screenDamage().take(kScreen);
        kept.render(*s.root, damage, Color::black());
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        // The first frame after a change is drawn with the clock standing still, so an animation
        // is seen at its very start before time moves.
        c.make();
        frame();
        // Extents are checked after every step, about 24 times for 0.8 s, because an extent
        // remembered in one frame can go stale in the next without any new call on the view.
        for (double t = 0; t < c.seconds; t += 1.0 / 30) {
            clock->advance(platform::secondsToNanos(1.0 / 30));
            frame();
            EXPECT_EQ(staleExtent(*s.root), "") << "at " << t << " s";
        }
        EXPECT_EQ(staleExtent(*s.root), "");
        // A new renderer drawn whole owes nothing to earlier frames. Comparing the full screen
        // catches both a stale extent that skipped a view and damage too small to wipe out its old
        // place.
        Renderer whole(kScreen.size, 2);
        {
            Unremembered fresh;
            whole.render(*s.root, Color::black());
        }
        EXPECT_EQ(differingPixels(kept.surface(), whole.surface()), 0);
    }
    // The built-in table is loaded again at the end so that later tests measure text with the
    // usual fonts.
    ASSERT_TRUE(FontRegistry::shared().loadTable(FontRegistry::builtInTable()));
    screenDamage().clear();
    loop.resetForTesting();
    loop.setClock(nullptr);
}

TEST(FrameMemo, AChangeWhileRememberingIsSeen) {
    auto root = View::make(kScreen);
    auto panel = View::make(Rect{10, 10, 100, 100});
    root->addSubview(panel);
    auto child = View::make(Rect{0, 0, 10, 10});
    panel->addSubview(child);
    // Stays in scope to the end of the test, so every question below is asked while it lives, with
    // the tree changing in between and no frame drawn.
    View::ExtentMemo memo;
    EXPECT_EQ(panel->extentInSuperview(), (Rect{10, 10, 100, 100}));
    // Moved, added, hidden, turned: each shows in the next answer, for the panel and for the root.
    child->setFrame({150, 0, 10, 10});
    // The child now reaches from 150 to 160 in the panel, beyond the panel's own 100, so the
    // extent is 160 wide from the same corner. The late view ending at y = 205 stretches the
    // height in the same way, and stops counting once hidden.
    EXPECT_EQ(panel->extentInSuperview(), (Rect{10, 10, 160, 100}));
    auto late = View::make(Rect{0, 200, 5, 5});
    panel->addSubview(late);
    EXPECT_EQ(panel->extentInSuperview(), (Rect{10, 10, 160, 205}));
    late->setHidden(true);
    EXPECT_EQ(panel->extentInSuperview(), (Rect{10, 10, 160, 100}));
    late->removeFromSuperview();
    child->removeFromSuperview();
    EXPECT_EQ(root->extentInSuperview(), kScreen);
    EXPECT_EQ(panel->extentInSuperview(), (Rect{10, 10, 100, 100}));
    panel->setTransform(AffineTransform::rotation(M_PI / 2));
    EXPECT_EQ(panel->extentInSuperview(), (Rect{10, 10, 100, 100}));  // a square about its middle
    // New bounds keep the position, here (60, 60). Turned by a right angle, 100 by 50 becomes 50
    // wide and 100 high about that point: x from 35 to 85 and y from 10 to 110.
    panel->setBounds({0, 0, 100, 50});
    EXPECT_EQ(panel->extentInSuperview(), (Rect{35, 10, 50, 100}));
    // A label's reach follows its font.
    auto label = View::make<Label>(Rect{0, 0, 40, 20});
    root->addSubview(label);
    // No text is set on the label, so the wider reach expected below has to come from the change
    // of font alone.
    const Rect before = label->extentInSuperview();
    label->setFont(Font("System", 40));
    EXPECT_GT(label->extentInSuperview().width(), before.width());
}

TEST(FrameMemo, AFrameReadsOneAnimationMoment) {
    auto& loop = platform::MainLoop::main();
    loop.resetForTesting();
    auto clock = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(5));
    loop.setClock(clock);
    loop.bindToCurrentThread();
    setAnimationsEnabled(true);
    auto v = View::make(Rect{0, 0, 10, 10});
    // Alpha falls evenly from 1 to 0 over one second starting at 5 s, so the value read tells
    // which moment was used: 0.75 means 5.25 s and 0.5 means 5.5 s.
    animate({.duration = 1, .delay = 0, .curve = Curve::Linear}, [&] { v->setAlpha(0); });
    clock->advance(platform::secondsToNanos(0.25));
    {
        // Fixes the moment at 5.25 s for as long as it lives, whatever the clock does meanwhile.
        FrameMoment frame;
        EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.75);
        clock->advance(platform::secondsToNanos(0.25));  // drawing took a while
        EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.75);
        {
            // Made when the clock already stands at 5.5 s. An inner moment has to keep the outer
            // one; taking its own would give 0.5 here, and views in one frame would be drawn at
            // different times.
            FrameMoment inner;  // the renderer's own moment inside the window's frame
            EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.75);
        }
        // The inner moment has ended by now, and its end must not release the outer one.
        EXPECT_EQ(animationNow(), platform::secondsToNanos(5.25));
    }
    // With the outer moment gone the clock is read again, at 5.5 s.
    EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.5);
    loop.resetForTesting();
    loop.setClock(nullptr);
}

TEST(Text, MeasuredSizesFollowTheFontTable) {
    auto& registry = FontRegistry::shared();
    // Neither small table below has a line for this name, so the test also relies on an unlisted
    // font following the System entry.
    const Font font("Probe", 20);
    const std::string text = "Wide text 440.0";
    ASSERT_TRUE(registry.loadTable("System = DejaVu Sans\n"));
    // An empty limit and no wrapping give the natural size on one line, which the later answers
    // are compared with.
    const Size sans = measureText(text, font, {}, false);
    EXPECT_EQ(measureText(text, font, {}, false), sans);  // asked again: the same
    EXPECT_EQ(textWidth(text, font), sans.width);
    // Wrapped and cut to a width, or not: each its own answer.
    EXPECT_GT(measureText(text, font, {60, 0}, true).height, sans.height);
    // Text, font and limit are the same as in the wrapped call, so a remembered size has to be
    // told apart by the wrapping flag as well. The zero height in the limit does not hold the
    // wrapped text to one line.
    EXPECT_EQ(measureText(text, font, {60, 0}, false).width, 60);
    ASSERT_TRUE(registry.loadTable("System = DejaVu Sans Mono\n"));
    // Asked with the same arguments as the first time, so only the table can account for a
    // different answer.
    const Size mono = measureText(text, font, {}, false);
    EXPECT_NE(mono.width, sans.width) << "a size measured with the old table was kept";
    EXPECT_EQ(textWidth(text, font), mono.width);
    ASSERT_TRUE(registry.loadTable(FontRegistry::builtInTable()));
}

TEST(Text, KeptLayoutsDrawWhatFreshLayoutsDraw) {
    struct Case {
        const char* what;
        const char* text;
        Font font;
        Rect frame;
        TextAlignment alignment;
        int lines;
        bool shrink, clip;
        double alpha, degrees;
        double colourAlpha = 1;
    } cases[] = {
        {"a note with a flat", "B\u266D4", Font("IsbitPro-Regular", 30), {10, 10, 80, 40}, TextAlignment::Center, 1, false, false, 1, 0},
        {"off the pixel grid", "440.1 Hz", Font("IsbitPro-Light", 17), {100.3, 12.7, 90.25, 30}, TextAlignment::Right, 1, false, false, 1, 0},
        {"cut with an ellipsis", "Guitar \u2022 Standard E A D G B E", Font("HN-light", 20), {10, 60, 120, 30}, TextAlignment::Left, 1, false, false, 1, 0},
        {"two lines", "Your target is\nG\u266F3", Font("HN-light", 16), {150, 55, 140, 50}, TextAlignment::Center, 2, false, false, 1, 0},
        {"wrapping", "A4 = 440.000 | Equal Temperament and more words", Font("System", 11), {10, 110, 110, 60}, TextAlignment::Left, 0, false, false, 1, 0},
        {"shrunk to fit", "A4 = 440.000 | Equal Temperament", Font("HelveticaNeue-Thin", 24), {130, 115, 150, 30}, TextAlignment::Center, 1, true, false, 1, 0},
        {"clipped", "A\u266F", Font("IsbitPro-Thin", 80), {200, 150, 60, 50}, TextAlignment::Center, 1, false, true, 1, 0},
        {"faded", "Dudir", Font("JuraBook", 20), {20, 190, 90, 30}, TextAlignment::Right, 1, false, false, 0.4, 0},
        {"turned", "+12", Font("IsbitPro-Light", 22), {120, 185, 60, 30}, TextAlignment::Left, 1, false, false, 1, 30},
        {"turned a right angle", "Trans: +2", Font("IsbitPro-Light", 14), {270, 20, 40, 90}, TextAlignment::Center, 1, false, false, 1, 90},
        {"a translucent colour", "A4", Font("IsbitPro-Thin", 60), {30.25, 140.5, 120, 70}, TextAlignment::Center, 1, false, false, 1, 0, 0.6},
        {"partly off the screen", "440.000", Font("IsbitPro-Light", 20), {-20.4, -6.3, 80, 30}, TextAlignment::Left, 1, false, false, 1, 0},
        {"clipped off the pixel grid", "E\u266D", Font("IsbitPro-Thin", 50), {250.3, 60.6, 45.5, 40.2}, TextAlignment::Center, 1, false, true, 1, 0},
    };
    // Builds one label per case. With an alternate, every label gets that text but keeps its font,
    // frame and other settings, so the two trees differ in nothing but their words.
    auto build = [&](const char* alternate) {
        auto root = View::make(kScreen);
        root->setBackgroundColor(Color::rgb255(40, 44, 52));
        for (const Case& c : cases) {
            auto l = View::make<Label>(c.frame);
            l->setText(alternate ? alternate : c.text);
            l->setFont(c.font);
            l->setTextColor(Color::rgb255(240, 230, 200).withAlpha(c.colourAlpha));
            l->setTextAlignment(c.alignment);
            l->setNumberOfLines(c.lines);
            l->setAdjustsFontSizeToFitWidth(c.shrink);
            l->setMinimumScaleFactor(0.5);
            l->setClipsToBounds(c.clip);
            l->setAlpha(c.alpha);
            // Unturned labels are left without any transform, which is what makes 11 of the 13
            // candidates for drawing from bitmaps.
            if (c.degrees != 0) l->setTransform(AffineTransform::rotation(c.degrees * M_PI / 180));
            root->addSubview(l);
        }
        return root;
    };
    // The reference picture comes from a renderer of its own, with remembering off until the
    // function returns, so the kept drawing that follows runs with remembering on again.
    auto fresh = [&](View& root, double scale) {
        Unremembered plain;
        Renderer r(kScreen.size, scale);
        r.render(root, Color::black());
        return r.snapshot();
    };
    auto root = build(nullptr);
    auto other = build("0.0");
    // Each scale drawn twice (the second time from kept layouts, and texts seen before from their
    // bitmaps), the scales in turn (a kept layout must follow the context's matrix, a bitmap is kept
    // per scale), and texts changed and changed back.
    const double scales[] = {1, 1, 2, 2, 1, 3, 2};
    // The counter is a running total, so only its growth counts. Frames 1, 3 and 6 bring the root
    // back to a scale it was already drawn at, which gives the 11 unturned labels several chances
    // to reuse a bitmap.
    const std::uint64_t bitmapsBefore = textsDrawnFromBitmaps();
    for (std::size_t i = 0; i < std::size(scales); ++i) {
        const double scale = scales[i];
        SCOPED_TRACE("frame " + std::to_string(i) + " at scale " + std::to_string(scale));
        // Frame 4 draws the other tree at scale 1, after the root was drawn twice at that scale,
        // and the root returns afterwards. A layout or bitmap matched by font and frame but not by
        // text would show the wrong words.
        View& drawn = i == 4 ? *other : *root;
        // The renderer is new for every frame, so whatever is reused from one frame to the next is
        // kept outside it.
        Renderer kept(kScreen.size, scale);
        kept.render(drawn, Color::black());
        auto expected = fresh(drawn, scale);
        EXPECT_EQ(differingPixels(kept.surface(), expected->keptPixels()), 0);
        // Cut by damage as frames are, a narrow strip through a large text as a turning needle cuts it.
        auto pixels =
            kept.render(drawn, {{12.5, 14, 200, 40}, {118, 160, 80, 60}, {61.3, 135, 7, 80}}, Color::black());
        // Without this, a call that repainted nothing would leave the full drawing in place and
        // the comparison below would pass for no reason. The tree has not changed, so repainting
        // inside the damage must give the same picture again, with no translucent text laid twice
        // over itself.
        ASSERT_FALSE(pixels.empty());
        EXPECT_EQ(differingPixels(kept.surface(), expected->keptPixels()), 0) << "in damage";
    }
    // The untransformed labels came from bitmaps after their first sighting at each scale.
    EXPECT_GE(textsDrawnFromBitmaps() - bitmapsBefore, 20u);
}
