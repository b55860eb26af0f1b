// Headless drawing probed by pixels: masks, alpha, clipping, picture scale, labels and fonts.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/render.h"
#include "platform/ui/view.h"
#include "tests/support/test_support.h"

using namespace ui;

namespace {

std::shared_ptr<Image> solid(Size size, Color c, double scale = 1) {
    ImageContext ctx(size, scale);
    cairo_set_source_rgba(ctx.context(), c.r, c.g, c.b, c.a);
    cairo_paint(ctx.context());
    return ctx.image();
}

bool near(const Color& a, const Color& b, double eps = 0.02) {
    return std::fabs(a.r - b.r) <= eps && std::fabs(a.g - b.g) <= eps && std::fabs(a.b - b.b) <= eps &&
           std::fabs(a.a - b.a) <= eps;
}

std::string str(const Color& c) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.3f %.3f %.3f %.3f)", c.r, c.g, c.b, c.a);
    return buf;
}

// Columns [first, last] that hold any pixel unlike the background, or {-1, -1}.
std::pair<int, int> inkColumns(const Image& img, const Color& background) {
    int first = -1, last = -1;
    for (int x = 0; x < img.pixelWidth(); ++x)
        for (int y = 0; y < img.pixelHeight(); ++y)
            if (!near(img.pixel(x, y), background, 0.1)) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

std::pair<int, int> inkRows(const Image& img, const Color& background) {
    int first = -1, last = -1;
    for (int y = 0; y < img.pixelHeight(); ++y)
        for (int x = 0; x < img.pixelWidth(); ++x)
            if (!near(img.pixel(x, y), background, 0.1)) {
                if (first < 0) first = y;
                last = y;
                break;
            }
    return {first, last};
}

const Color kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1}, kBlack{0, 0, 0, 1};

}  // namespace

TEST(Render, MaskShowsTheMaskedColourOnlyAlongTheTurnedNeedle) {
    // The Easy needle: background B (red) shows only through the needle shape, turned by 40°.
    auto root = View::make(Rect{0, 0, 292, 250});
    root->setBackgroundColor(kBlack);
    auto bgB = View::make<ImageView>(solid({292, 250}, kRed));
    root->addSubview(bgB);
    auto needle = View::make<ImageView>(solid({8, 215}, kWhite));
    needle->setAnchorPoint({0.5, 1.0});
    needle->setFrame({142, 34, 8, 215});
    root->addSubview(needle);  // added as well as being the mask: never drawn by itself
    bgB->setMaskView(needle);
    needle->setTransform(AffineTransform::rotation(40 * M_PI / 180));

    auto img = renderToImage(*root, {292, 250}, 1);
    const double a = 40 * M_PI / 180;
    for (double r : {30.0, 100.0, 200.0}) {
        int x = static_cast<int>(std::lround(146 + r * std::sin(a))), y = static_cast<int>(std::lround(249 - r * std::cos(a)));
        EXPECT_TRUE(near(img->pixel(x, y), kRed)) << r << " " << str(img->pixel(x, y));
    }
    // Off the needle: the black backdrop, neither red nor the needle's white.
    for (Point p : {Point{146, 60}, Point{60, 100}, Point{280, 40}, Point{146 + 100 * std::sin(-a), 249 - 100 * std::cos(a)}})
        EXPECT_TRUE(near(img->pixel(static_cast<int>(p.x), static_cast<int>(p.y)), kBlack)) << toString(p);

    // The mask's alpha multiplies what it lets through (0.4 of red over black).
    needle->setAlpha(0.4);
    img = renderToImage(*root, {292, 250}, 1);
    int x = static_cast<int>(std::lround(146 + 100 * std::sin(a))), y = static_cast<int>(std::lround(249 - 100 * std::cos(a)));
    EXPECT_TRUE(near(img->pixel(x, y), {0.4, 0, 0, 1})) << str(img->pixel(x, y));

    // A hidden mask lets nothing through.
    needle->setHidden(true);
    img = renderToImage(*root, {292, 250}, 1);
    EXPECT_TRUE(near(img->pixel(x, y), kBlack)) << str(img->pixel(x, y));
}

TEST(Render, AlphaBlendsWithWhatIsBehind) {
    struct Case {
        double alpha;
        Color expected;
    } cases[] = {{1.0, kRed}, {0.4, {0.4, 0, 0.6, 1}}, {0.0, kBlue}};
    for (const auto& c : cases) {
        auto root = View::make(Rect{0, 0, 20, 20});
        root->setBackgroundColor(kBlue);
        auto top = View::make(Rect{0, 0, 20, 20});
        top->setBackgroundColor(kRed);
        top->setAlpha(c.alpha);
        root->addSubview(top);
        auto img = renderToImage(*root, {20, 20}, 1);
        EXPECT_TRUE(near(img->pixel(10, 10), c.expected)) << c.alpha << " " << str(img->pixel(10, 10));
    }
    // Alpha applies to the view and its children as one group: a red child over the view's own
    // blue at 0.5 shows half red, not a mix of both.
    auto root = View::make(Rect{0, 0, 20, 20});
    root->setBackgroundColor(kBlack);
    auto group = View::make(Rect{0, 0, 20, 20});
    group->setBackgroundColor(kBlue);
    group->setAlpha(0.5);
    auto child = View::make(Rect{0, 0, 20, 20});
    child->setBackgroundColor(kRed);
    group->addSubview(child);
    root->addSubview(group);
    auto img = renderToImage(*root, {20, 20}, 1);
    EXPECT_TRUE(near(img->pixel(5, 5), {0.5, 0, 0, 1})) << str(img->pixel(5, 5));
}

TEST(Render, ClippingKeepsChildrenInsideTheBounds) {
    for (bool clips : {false, true}) {
        auto root = View::make(Rect{0, 0, 100, 100});
        root->setBackgroundColor(kBlack);
        auto box = View::make(Rect{20, 20, 40, 40});
        box->setClipsToBounds(clips);
        auto child = View::make(Rect{20, 20, 60, 60});  // reaches (80, 80) on screen
        child->setBackgroundColor(kRed);
        box->addSubview(child);
        root->addSubview(box);
        auto img = renderToImage(*root, {100, 100}, 2);
        EXPECT_TRUE(near(img->pixel(2 * 50, 2 * 50), kRed));
        EXPECT_TRUE(near(img->pixel(2 * 70, 2 * 70), clips ? kBlack : kRed)) << clips;
    }
    // Rounded corners clip too.
    auto root = View::make(Rect{0, 0, 100, 100});
    root->setBackgroundColor(kBlack);
    auto round = View::make(Rect{0, 0, 100, 100});
    round->setBackgroundColor(kRed);
    round->setCornerRadius(30);
    root->addSubview(round);
    auto img = renderToImage(*root, {100, 100}, 1);
    EXPECT_TRUE(near(img->pixel(1, 1), kBlack));
    EXPECT_TRUE(near(img->pixel(50, 50), kRed));
}

TEST(Render, ScaleTwoDoublesThePixelsNotThePoints) {
    auto root = View::make(Rect{0, 0, 50, 40});
    root->setBackgroundColor(kBlack);
    auto box = View::make(Rect{10, 10, 10, 10});
    box->setBackgroundColor(kRed);
    root->addSubview(box);
    auto img1 = renderToImage(*root, {50, 40}, 1);
    auto img2 = renderToImage(*root, {50, 40}, 2);
    EXPECT_EQ(img1->pixelWidth(), 50);
    EXPECT_EQ(img2->pixelWidth(), 100);
    EXPECT_EQ(img2->size(), (Size{50, 40}));
    EXPECT_TRUE(near(img2->pixel(21, 21), kRed));
    EXPECT_TRUE(near(img2->pixel(39, 39), kRed));
    EXPECT_TRUE(near(img2->pixel(41, 41), kBlack));
}

TEST(Pictures, At2xFilesAreHalfTheirPixelSizeInPoints) {
    auto dir = testsupport::tempDir();
    auto source = solid({30, 40}, kRed);  // 30 x 40 pixels
    ASSERT_TRUE(source->writePNG(dir / "Arrow@2x.png"));
    ASSERT_TRUE(source->writePNG(dir / "Arrow.png"));
    auto retina = Image::fromFile(dir / "Arrow@2x.png");
    auto plain = Image::fromFile(dir / "Arrow.png");
    ASSERT_TRUE(retina && plain);
    EXPECT_EQ(retina->scale(), 2);
    EXPECT_EQ(retina->size(), (Size{15, 20}));
    EXPECT_EQ(plain->size(), (Size{30, 40}));
    EXPECT_EQ(retina->name(), "Arrow@2x");
    // An image view made with the picture takes its size in points.
    auto view = View::make<ImageView>(retina);
    EXPECT_EQ(view->frame(), (Rect{0, 0, 15, 20}));

    // Missing or broken files give no picture, and an image view of none draws nothing.
    EXPECT_EQ(Image::fromFile(dir / "none.png"), nullptr);
    testsupport::writeFile(dir / "broken.png", "not a png");
    EXPECT_EQ(Image::fromFile(dir / "broken.png"), nullptr);
    auto empty = View::make<ImageView>(std::shared_ptr<Image>());
    EXPECT_EQ(empty->frame(), Rect());
}

TEST(Pictures, ImageViewContentModes) {
    auto root = View::make(Rect{0, 0, 40, 40});
    root->setBackgroundColor(kBlack);
    auto pic = solid({10, 10}, kRed);
    auto view = View::make<ImageView>(Rect{0, 0, 40, 40});
    view->setImage(pic);
    root->addSubview(view);
    struct Case {
        ContentMode mode;
        Point red, black;
    } cases[] = {
        {ContentMode::ScaleToFill, {2, 2}, {-1, -1}},
        {ContentMode::Center, {20, 20}, {2, 2}},
        {ContentMode::Bottom, {20, 35}, {20, 20}},
        {ContentMode::ScaleAspectFit, {2, 2}, {-1, -1}},
    };
    for (const auto& c : cases) {
        view->setContentMode(c.mode);
        auto img = renderToImage(*root, {40, 40}, 1);
        EXPECT_TRUE(near(img->pixel(static_cast<int>(c.red.x), static_cast<int>(c.red.y)), kRed)) << int(c.mode);
        if (c.black.x >= 0) {
            EXPECT_TRUE(near(img->pixel(static_cast<int>(c.black.x), static_cast<int>(c.black.y)), kBlack)) << int(c.mode);
        }
    }
    // The level-meter bar: natural size at the bottom, clipped by a shorter frame.
    view->setContentMode(ContentMode::Bottom);
    view->setImage(solid({10, 30}, kRed));
    view->setFrame({0, 30, 10, 10});
    view->setClipsToBounds(true);
    auto img = renderToImage(*root, {40, 40}, 1);
    EXPECT_TRUE(near(img->pixel(5, 35), kRed));
    EXPECT_TRUE(near(img->pixel(5, 25), kBlack));
}

TEST(Pictures, ImageContextDrawsAPictureWithATransparentBorder) {
    auto pic = solid({4, 100}, kRed, 1);
    ImageContext ctx({6, 102}, 1);
    ctx.drawImage(*pic, {1, 1, 4, 100});
    auto bordered = ctx.image("bordered");
    EXPECT_EQ(bordered->size(), (Size{6, 102}));
    EXPECT_EQ(bordered->pixel(0, 50).a, 0);
    EXPECT_TRUE(near(bordered->pixel(1, 1), kRed));
    EXPECT_TRUE(near(bordered->pixel(4, 100), kRed));
    EXPECT_EQ(bordered->pixel(5, 101).a, 0);
}

TEST(Text, NamedFontsResolveToInstalledFamiliesAndShowFlatAndSharp) {
    struct Case {
        const char* name;
        const char* family;
    } cases[] = {
        {"IsbitPro-Regular", "Lato"}, {"IsbitPro-Light", "Lato"}, {"IsbitPro-Thin", "Lato"},
        {"HN-thin", "Lato"},          {"JuraBook", "Jura"},       {"System", "DejaVu Sans"},
        {"NoSuchFont", "DejaVu Sans"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolvedFontFamily(Font(c.name, 30)), c.family) << c.name;
    for (const char* name : {"IsbitPro-Regular", "IsbitPro-Light", "HN-thin", "JuraBook"})
        EXPECT_EQ(unknownGlyphCount("B\u266D3 C\u266F4 \u0420\u0435\u0436\u0438\u043C", Font(name, 30)), 0) << name;
}

TEST(Text, LabelDrawsFlatAndSharpGlyphsInItsColour) {
    auto root = View::make(Rect{0, 0, 120, 68});
    root->setBackgroundColor(kBlack);
    auto label = View::make<Label>(Rect{0, 0, 120, 68});
    label->setFont(Font("IsbitPro-Regular", 60));
    label->setTextColor(Color::rgb255(244, 244, 244));
    label->setTextAlignment(TextAlignment::Center);
    root->addSubview(label);
    for (const char* glyph : {"\u266D", "\u266F"}) {
        label->setText(glyph);
        auto img = renderToImage(*root, {120, 68}, 1);
        auto cols = inkColumns(*img, kBlack);
        auto rows = inkRows(*img, kBlack);
        ASSERT_GE(cols.first, 0) << glyph;
        // A real glyph: narrow, tall and centred, in the label's light grey.
        EXPECT_LT(cols.second - cols.first, 40) << glyph;
        EXPECT_GT(rows.second - rows.first, 30) << glyph;
        EXPECT_NEAR((cols.first + cols.second) / 2.0, 60, 6) << glyph;
        int grey = 0;
        for (int x = 0; x < 120; ++x)
            for (int y = 0; y < 68; ++y)
                if (near(img->pixel(x, y), Color::rgb255(244, 244, 244), 0.03)) ++grey;
        EXPECT_GT(grey, 30) << glyph;
    }
}

TEST(Text, LabelAlignsCentresVerticallyAndTruncates) {
    auto root = View::make(Rect{0, 0, 200, 60});
    root->setBackgroundColor(kBlack);
    auto label = View::make<Label>(Rect{0, 0, 200, 60});
    label->setFont(Font("IsbitPro-Light", 20));
    label->setTextColor(kWhite);
    label->setText("E4");
    root->addSubview(label);
    struct Case {
        TextAlignment alignment;
        double centre;
    } cases[] = {{TextAlignment::Left, 12}, {TextAlignment::Center, 100}, {TextAlignment::Right, 188}};
    for (const auto& c : cases) {
        label->setTextAlignment(c.alignment);
        auto img = renderToImage(*root, {200, 60}, 1);
        auto cols = inkColumns(*img, kBlack);
        EXPECT_NEAR((cols.first + cols.second) / 2.0, c.centre, 8) << int(c.alignment);
        auto rows = inkRows(*img, kBlack);
        EXPECT_NEAR((rows.first + rows.second) / 2.0, 30, 5) << int(c.alignment);
    }
    // Too long for one line: cut at the tail, inside the bounds.
    label->setTextAlignment(TextAlignment::Left);
    label->setText("A very long text that can never fit in two hundred points of width");
    auto img = renderToImage(*root, {200, 60}, 1);
    EXPECT_LE(inkColumns(*img, kBlack).second, 199);
    // Two lines for a "\n" when the label allows two.
    label->setNumberOfLines(2);
    label->setText("Your target is\nE4");
    img = renderToImage(*root, {200, 60}, 1);
    auto rows = inkRows(*img, kBlack);
    EXPECT_GT(rows.second - rows.first, 30);
    label->setNumberOfLines(1);
    img = renderToImage(*root, {200, 60}, 1);
    rows = inkRows(*img, kBlack);
    EXPECT_LT(rows.second - rows.first, 25);
}

TEST(Text, ShrinkToFitStopsAtTheMinimumScale) {
    Font font("HelveticaNeue-Thin", 30);
    const std::string text = "A4 = 440.000 | Equal Temperament";
    double natural = textWidth(text, font);
    EXPECT_GT(natural, 300);
    // Fits: stays. A bit too wide: shrinks just enough. Far too wide: stops at 0.8.
    EXPECT_EQ(fittingFontSize(text, font, natural + 1, 0.8), 30);
    double fitted = fittingFontSize(text, font, natural * 0.9, 0.8);
    EXPECT_LT(fitted, 30);
    EXPECT_GE(fitted, 24);
    EXPECT_LE(textWidth(text, font.withSize(fitted)), natural * 0.9 + 0.01);
    EXPECT_EQ(fittingFontSize(text, font, natural * 0.5, 0.8), 24);
    EXPECT_LT(fittingFontSize(text, font, natural * 0.5, 0), 16);
    // The largest size of the half-point steps that fits: widths do not shrink in proportion to the
    // size (glyphs snap to whole pixels), so one above the proportional guess may fit too.
    for (double share = 0.5; share < 1; share += 0.01) {
        const double room = natural * share, s = fittingFontSize(text, font, room, 0);
        EXPECT_LE(textWidth(text, font.withSize(s)), room) << share;
        EXPECT_GT(textWidth(text, font.withSize(s + 0.5)), room) << share << ": " << s + 0.5 << " fits too";
    }

    auto label = View::make<Label>(Rect{0, 0, natural * 0.9, 45});
    label->setFont(font);
    label->setText(text);
    EXPECT_EQ(label->effectiveFontSize(), 30);
    label->setAdjustsFontSizeToFitWidth(true);
    label->setMinimumScaleFactor(0.8);
    EXPECT_EQ(label->effectiveFontSize(), fitted);
}

TEST(Text, MeasureGrowsWithTheTextAndWrapsWithinTheWidth) {
    Font font("IsbitPro-Light", 20);
    Size one = measureText("C\u266F4", font, {480, 30}, false);
    Size more = measureText("C\u266F4 D\u266F4 F\u266F4", font, {480, 30}, false);
    EXPECT_GT(one.width, 10);
    EXPECT_GT(more.width, one.width * 2);
    EXPECT_NEAR(one.height, 24, 6);  // about one line of a 20-point font (72 dpi: 1 pt = 1 unit)
    Size wrapped = measureText("E2 A2 D3 G3 B3 E4 E2 A2 D3 G3 B3 E4", font, {100, 0}, true);
    EXPECT_LE(wrapped.width, 100);
    EXPECT_GT(wrapped.height, one.height * 2);
}

TEST(Render, FadedViewsStillDrawWhatReachesBeyondTheirBounds) {
    // A faded view is drawn offscreen first; that must not cut off children outside its bounds
    // or a label's glyphs that overhang it (an 80-point note in an 85-point label).
    auto root = View::make(Rect{0, 0, 200, 200});
    root->setBackgroundColor(kBlack);
    auto faded = View::make(Rect{10, 10, 40, 40});
    faded->setAlpha(0.5);
    auto outside = View::make(Rect{100, 100, 20, 20});  // far outside the parent's bounds
    outside->setBackgroundColor(kRed);
    faded->addSubview(outside);
    root->addSubview(faded);
    auto img = renderToImage(*root, {200, 200}, 1);
    EXPECT_TRUE(near(img->pixel(120, 120), {0.5, 0, 0, 1})) << str(img->pixel(120, 120));

    root = View::make(Rect{0, 0, 200, 200});
    root->setBackgroundColor(kBlack);
    auto note = View::make<Label>(Rect{0, 0, 120, 20});
    note->setFont(Font("IsbitPro-Thin", 80));
    note->setTextColor(kWhite);
    note->setTextAlignment(TextAlignment::Center);
    note->setText("W");
    auto holder = View::make(Rect{40, 150, 120, 20});
    holder->addSubview(note);
    root->addSubview(holder);
    holder->setAlpha(0.99);
    auto faint = renderToImage(*root, {200, 200}, 1);
    holder->setAlpha(1.0);
    auto full = renderToImage(*root, {200, 200}, 1);
    // The glyph overhangs the 20-point-high label by far; the faded copy keeps all of it.
    auto rowsFull = inkRows(*full, kBlack), rowsFaint = inkRows(*faint, kBlack);
    EXPECT_LT(rowsFull.first, 140);
    EXPECT_GT(rowsFull.second, 180);
    EXPECT_EQ(rowsFaint.first, rowsFull.first);
    EXPECT_EQ(rowsFaint.second, rowsFull.second);
}

TEST(Text, FontTableChoosesTheWeightBySize) {
    auto& registry = FontRegistry::shared();
    ASSERT_TRUE(registry.loadTable(FontRegistry::builtInTable()));
    struct Case {
        const char* name;
        double size;
        const char* description;
    } cases[] = {
        {"IsbitPro-Thin", 14, "Lato"},      {"IsbitPro-Thin", 39, "Lato Light"},
        {"IsbitPro-Thin", 64, "Lato Thin"}, {"IsbitPro-Thin", 70, "Lato Thin"},
        {"HelveticaNeue-Thin", 16, "Lato"}, {"HelveticaNeue-Thin", 28, "Lato Light"},
        {"HN-thin", 26, "Lato Light"},      {"IsbitPro-Light", 80, "Lato Light"},
        {"NoSuchFont", 12, "DejaVu Sans"},  {"System-Bold", 14, "DejaVu Sans Bold"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registry.familyFor(c.name, c.size), c.description) << c.name << " " << c.size;
        EXPECT_EQ(Font(c.name, c.size).family(), c.description) << c.name << " " << c.size;
    }
    // Malformed tables change nothing: sizes that do not rise, a size without its colon, an empty part.
    for (const char* bad :
         {"System = DejaVu Sans\nA = Lato | 30: Lato Light | 20: Lato Thin\n",
          "System = DejaVu Sans\nA = Lato | 30 Lato Light\n", "System = DejaVu Sans\nA = Lato |\n",
          "System = DejaVu Sans\nA = Lato | x: Lato Thin\n"})
        EXPECT_FALSE(registry.loadTable(bad)) << bad;
    EXPECT_EQ(registry.familyFor("IsbitPro-Thin", 70), "Lato Thin");
}

TEST(Text, ThinFamiliesKeepTheirColourAtScaleOne) {
    // Texts in a thin family at the sizes the screens use, drawn at scale 1: enough pixels reach the
    // text's own colour (a hairline face would only wash it out).
    struct Case {
        const char* font;
        double size;
        Color text, background;
        const char* sample;
    } cases[] = {
        {"IsbitPro-Thin", 14, Color::rgb255(0, 81, 117), Color::rgb255(244, 244, 244), "440.000"},
        {"IsbitPro-Thin", 39, Color::rgb255(244, 244, 244), Color::rgb255(86, 92, 102), "4"},
        {"HelveticaNeue-Thin", 16, Color::rgb255(244, 244, 244), Color::rgb255(58, 62, 68), "ADVANCED"},
        {"HN-thin", 26, Color::rgb255(244, 244, 244), Color::rgb255(28, 28, 30), "Your target is"},
        {"HN-light", 13, Color::rgb255(210, 210, 210), Color::rgb255(46, 43, 40), "INSTRUMENT"},
    };
    ASSERT_TRUE(FontRegistry::shared().loadTable(FontRegistry::builtInTable()));
    for (const auto& c : cases) {
        auto root = View::make(Rect{0, 0, 200, 60});
        root->setBackgroundColor(c.background);
        auto label = View::make<Label>(Rect{0, 0, 200, 60});
        label->setFont(Font(c.font, c.size));
        label->setTextColor(c.text);
        label->setText(c.sample);
        root->addSubview(label);
        auto img = renderToImage(*root, {200, 60}, 1);
        int full = 0;
        for (int x = 0; x < 200; ++x)
            for (int y = 0; y < 60; ++y)
                if (near(img->pixel(x, y), c.text, 0.06)) ++full;
        EXPECT_GE(full, 6) << c.font << " " << c.size << " \"" << c.sample << "\"";
    }
}

TEST(Text, FlatAndSharpFollowTheWeightOfTheirText) {
    // The same flat in a light and a regular text: the light one carries clearly less ink (both
    // came from one fallback face before).
    ASSERT_TRUE(FontRegistry::shared().loadTable(FontRegistry::builtInTable()));
    auto ink = [](const char* font, const char* text) {
        auto root = View::make(Rect{0, 0, 120, 100});
        root->setBackgroundColor(kBlack);
        auto label = View::make<Label>(Rect{0, 0, 120, 100});
        label->setFont(Font(font, 80));
        label->setTextColor(kWhite);
        label->setText(text);
        root->addSubview(label);
        auto img = renderToImage(*root, {120, 100}, 1);
        double sum = 0;
        for (int x = 0; x < 120; ++x)
            for (int y = 0; y < 100; ++y) sum += img->pixel(x, y).r;
        return sum;
    };
    for (const char* sign : {"\u266D", "\u266F"}) {
        const double light = ink("IsbitPro-Thin", sign), regular = ink("IsbitPro-Regular", sign);
        EXPECT_GT(light, 0) << sign;
        EXPECT_LT(light, regular * 0.8) << sign;
    }
    EXPECT_NE(FontRegistry::shared().signsFamily().find("Noto Sans Symbols"), std::string::npos);
    // A sign does not make its line taller than the letters make it ("B♭4" under "Your target is").
    TextStyle style;
    for (const char* font : {"HN-thin", "IsbitPro-Regular"}) {
        style.font = Font(font, 26);
        style.numberOfLines = 2;
        EXPECT_NEAR(textBlockHeight("Your target is\nB\u266D4", style, 175),
                    textBlockHeight("Your target is\nB4", style, 175), 0.5)
            << font;
        EXPECT_NEAR(measureText("E\u266D/D\u266F", style.font, {0, 0}, false).height,
                    measureText("E/D", style.font, {0, 0}, false).height, 0.5)
            << font;
    }
}

namespace {

// Bytes of fontconfig cache files (".../<hash>-le64.cache-N") mapped into this process.
long long mappedFontCacheBytes() {
    std::ifstream maps("/proc/self/maps");
    std::map<std::string, long long> bytes;
    std::string line;
    while (std::getline(maps, line)) {
        auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        auto name = path.substr(path.rfind('/') + 1);
        if (name.find(".cache-") == std::string::npos) continue;
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2) bytes[path] += static_cast<long long>(end - start);
    }
    long long total = 0;
    for (const auto& [path, n] : bytes) total += n;
    return total;
}

// Bytes of the cache files in the cache folders of the system's font configuration.
long long systemFontCacheBytes() {
    FcConfig* config = FcConfigCreate();
    FcConfigParseAndLoad(config, nullptr, FcFalse);  // read only: no font or cache is loaded
    long long total = 0;
    FcStrList* dirs = FcConfigGetCacheDirs(config);
    while (FcChar8* dir = dirs ? FcStrListNext(dirs) : nullptr) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(reinterpret_cast<const char*>(dir), ec))
            if (entry.path().filename().string().find(".cache-") != std::string::npos)
                total += static_cast<long long>(entry.file_size(ec));
    }
    if (dirs) FcStrListDone(dirs);
    FcConfigDestroy(config);
    return total;
}

}  // namespace

TEST(Text, TheTableFamiliesAreDrawnWithoutTheSystemsWholeFontConfiguration) {
    // Texts of the screens in every font of the table: only the caches of those families' faces
    // are read, not the system's thousands of faces. A text in another script loads the system's
    // configuration, then and only then.
    const long long system = systemFontCacheBytes();
    auto root = View::make(Rect{0, 0, 400, 100});
    auto label = View::make<Label>(Rect{0, 0, 400, 100});
    root->addSubview(label);
    for (const char* name : {"System", "System-Bold", "IsbitPro-Thin", "IsbitPro-Light", "IsbitPro-Regular", "HN-thin",
                             "HN-light", "HelveticaNeue", "JuraBook"})
        for (double size : {14.0, 30.0, 80.0}) {
            label->setFont(Font(name, size));
            label->setText("B\u266D3 C\u266F4 440.0 Hz Settings & More");
            renderToImage(*root, {400, 100}, 2);
        }
    const long long tableOnly = mappedFontCacheBytes();
    label->setText("\u0E1B\u0E23\u0E31\u0E1A\u0E40\u0E2A\u0E35\u0E22\u0E07");
    renderToImage(*root, {400, 100}, 2);
    const long long withOtherScript = mappedFontCacheBytes();
    if (system < (1 << 20))
        DUDIR_MISSING() << "too few fonts installed to tell (" << system << " bytes of caches)";
    EXPECT_LT(tableOnly, system / 4) << "of " << system << " bytes of the system's font caches";
    EXPECT_GT(withOtherScript, tableOnly);
}

TEST(Text, TextTheTableFamiliesCannotShowLooksAsWithTheSystemsFonts) {
    // Each text drawn and measured as the system's whole configuration draws and measures it:
    // other scripts and characters the family lacks in faces of the system (real glyphs where the
    // system has them), the table's own texts in the table's faces.
    struct Case {
        const char* font;
        double size;
        const char* text;
        bool installed;  // the system has faces for every character
    } cases[] = {
        {"IsbitPro-Light", 30, "\u8C03\u97F3\u5668 \u03A9\u03BC\u03AD\u03B3\u03B1", false},
        {"HN-thin", 40, "\u0E1B\u0E23\u0E31\u0E1A\u0E40\u0E2A\u0E35\u0E22\u0E07 A4", true},
        {"JuraBook", 24, "\u05DB\u05D9\u05D5\u05D5\u05E0\u05D5\u05DF C\u266F4 \u03A9\u03BC\u03AD\u03B3\u03B1", true},
        {"System", 17, "\u041F\u0440\u0438\u0432\u0435\u0442 B\u266D3 \u2192 \u2713 \u221E", true},
        {"System-Bold", 17, "\u0905\u0928\u0941\u0915\u0942\u0932\u0928 E\u266D", true},
        {"IsbitPro-Regular", 30, "E\u266D Pythagorean 440.0", true},
        {"HelveticaNeue", 14, "\u00C6r\u00F8 \u201Cquotes\u201D \u2014 \u00BD\u00B0", true},
    };
    auto root = View::make(Rect{0, 0, 420, 60});
    root->setBackgroundColor(kWhite);
    auto label = View::make<Label>(Rect{0, 0, 420, 60});
    label->setTextColor(kBlack);
    root->addSubview(label);
    struct Drawn {
        std::shared_ptr<Image> image;
        Size size;
        int unknown;
    };
    auto draw = [&](const Case& c, double scale) {
        label->setFont(Font(c.font, c.size));
        label->setText(c.text);
        return Drawn{renderToImage(*root, {420, 60}, scale), measureText(c.text, Font(c.font, c.size), {0, 0}, false),
                     unknownGlyphCount(c.text, Font(c.font, c.size))};
    };
    for (const auto& c : cases)
        for (double scale : {1.0, 2.0}) {
            Drawn ours = draw(c, scale);
            setLaysOutWithSystemFontsOnly(true);
            Drawn system = draw(c, scale);
            setLaysOutWithSystemFontsOnly(false);
            EXPECT_EQ(ours.size.width, system.size.width) << c.text;
            EXPECT_EQ(ours.size.height, system.size.height) << c.text;
            EXPECT_EQ(ours.unknown, system.unknown) << c.text;
            if (c.installed) {
                EXPECT_EQ(ours.unknown, 0) << c.text;
            }
            int differing = 0;
            for (int x = 0; x < ours.image->pixelWidth(); ++x)
                for (int y = 0; y < ours.image->pixelHeight(); ++y)
                    if (!near(ours.image->pixel(x, y), system.image->pixel(x, y), 0)) ++differing;
            EXPECT_EQ(differing, 0) << c.text << " at scale " << scale;
        }
}
