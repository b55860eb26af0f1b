// What a frame remembers while it draws (each view's extent, text sizes, one animation moment) must
// never change what it draws: frames drawn through the renderer are compared pixel by pixel with the
// same drawing done view by view without any of it, over turned needles at many angles, sizes and
// scales, clipped, masked and cut by damage rectangles; and a change made while drawing is seen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/control.h"
#include "platform/ui/font.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/render.h"
#include "platform/ui/text.h"
#include "platform/ui/view.h"

using namespace ui;

namespace {

const Rect kScreen{0, 0, 320, 240};

// A needle picture: opaque in the middle, fading to the sides, with a transparent border.
std::shared_ptr<Image> needlePicture(Size size, double scale) {
    ImageContext ctx({size.width + 2, size.height + 2}, scale);
    cairo_t* cr = ctx.context();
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
    note->setText("B\u266D4");
    note->setFont(Font("IsbitPro-Regular", 30));
    note->setTextColor(Color::white());
    note->setTextAlignment(TextAlignment::Center);
    panel->addSubview(note);
    return s;
}

// The same drawing as Renderer::render(root, damage, background), view by view, remembering nothing.
void drawPlainly(cairo_surface_t* surface, View& root, const std::vector<PixelRect>& pixels, double scale) {
    cairo_t* cr = cairo_create(surface);
    for (const PixelRect& p : pixels) cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, scale, scale);
    root.render(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
}

long differingPixels(cairo_surface_t* a, cairo_surface_t* b) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    long n = 0;
    for (int y = 0; y < h; ++y)
        n += std::memcmp(cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a),
                         cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b), 4 * w) != 0;
    return n;
}

}  // namespace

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
            for (std::size_t i = 0; i < damages.size(); ++i) {
                // The needle moves a little between frames, as it does while it turns.
                s.needle->setTransform(AffineTransform::rotation((c.degrees + 0.7 * (i + 1)) * M_PI / 180));
                auto pixels = remembered.render(*s.root, damages[i], Color::black());
                drawPlainly(plain.surface(), *s.root, pixels, scale);
                EXPECT_EQ(differingPixels(remembered.surface(), plain.surface()), 0) << "damage " << i;
            }
        }
    }
}

TEST(FrameMemo, AChangeWhileRememberingIsSeen) {
    auto root = View::make(kScreen);
    auto panel = View::make(Rect{10, 10, 100, 100});
    root->addSubview(panel);
    auto child = View::make(Rect{0, 0, 10, 10});
    panel->addSubview(child);
    View::ExtentMemo memo;
    EXPECT_EQ(panel->extentInSuperview(), (Rect{10, 10, 100, 100}));
    // Moved, added, hidden, turned: each shows in the next answer, for the panel and for the root.
    child->setFrame({150, 0, 10, 10});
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
    panel->setBounds({0, 0, 100, 50});
    EXPECT_EQ(panel->extentInSuperview(), (Rect{35, 10, 50, 100}));
    // A label's reach follows its font.
    auto label = View::make<Label>(Rect{0, 0, 40, 20});
    root->addSubview(label);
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
    animate({.duration = 1, .delay = 0, .curve = Curve::Linear}, [&] { v->setAlpha(0); });
    clock->advance(platform::secondsToNanos(0.25));
    {
        FrameMoment frame;
        EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.75);
        clock->advance(platform::secondsToNanos(0.25));  // drawing took a while
        EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.75);
        {
            FrameMoment inner;  // the renderer's own moment inside the window's frame
            EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.75);
        }
        EXPECT_EQ(animationNow(), platform::secondsToNanos(5.25));
    }
    EXPECT_DOUBLE_EQ(v->presentationAlpha(), 0.5);
    loop.resetForTesting();
    loop.setClock(nullptr);
}

TEST(Text, MeasuredSizesFollowTheFontTable) {
    auto& registry = FontRegistry::shared();
    const Font font("Probe", 20);
    const std::string text = "Wide text 440.0";
    ASSERT_TRUE(registry.loadTable("System = DejaVu Sans\n"));
    const Size sans = measureText(text, font, {}, false);
    EXPECT_EQ(measureText(text, font, {}, false), sans);  // asked again: the same
    EXPECT_EQ(textWidth(text, font), sans.width);
    // Wrapped and cut to a width, or not: each its own answer.
    EXPECT_GT(measureText(text, font, {60, 0}, true).height, sans.height);
    EXPECT_EQ(measureText(text, font, {60, 0}, false).width, 60);
    ASSERT_TRUE(registry.loadTable("System = DejaVu Sans Mono\n"));
    const Size mono = measureText(text, font, {}, false);
    EXPECT_NE(mono.width, sans.width) << "a size measured with the old table was kept";
    EXPECT_EQ(textWidth(text, font), mono.width);
    ASSERT_TRUE(registry.loadTable(FontRegistry::builtInTable()));
}
