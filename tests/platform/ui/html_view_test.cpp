// HTML pages through litehtml: block layout from our master style sheet, height from the laid-out
// page, links found under a tap, nothing of scripts or heads drawn, damaged pages still shown.
#include "platform/ui/html_view.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ui/render.h"

namespace {

int heightOf(const std::string& html, int width) {
    ui::HtmlDocument doc;
    doc.load(html);
    return doc.layout(width);
}

// Counts the pixels of a rendered page that are not white.
int inkIn(const std::string& html, int width, int height, ui::Rect area) {
    auto view = ui::View::make<ui::HtmlView>(ui::Rect{0, 0, double(width), double(height)});
    view->setBackgroundColor(ui::Color::white());
    view->loadHTMLString(html);
    auto img = ui::renderToImage(*view, {double(width), double(height)}, 1, ui::Color::white());
    int ink = 0;
    for (int y = int(area.y()); y < int(area.maxY()) && y < img->pixelHeight(); ++y)
        for (int x = int(area.x()); x < int(area.maxX()) && x < img->pixelWidth(); ++x) {
            ui::Color c = img->pixel(x, y);
            if (c.r < 0.9 || c.g < 0.9 || c.b < 0.9) ++ink;
        }
    return ink;
}

TEST(HtmlDocument, BlocksStackAndTextWrapsAtTheWidth) {
    int one = heightOf("<p>One paragraph</p>", 300);
    int two = heightOf("<p>One paragraph</p><p>Another one</p>", 300);
    EXPECT_GT(one, 10);
    EXPECT_GT(two, one + 10) << "paragraphs are blocks with margins";
    EXPECT_GT(heightOf("<ul><li>a</li><li>b</li><li>c</li></ul>", 300),
              heightOf("<ul><li>a</li></ul>", 300) + 20);
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word ";
    EXPECT_GT(heightOf("<p>" + words + "</p>", 100), 3 * heightOf("<p>" + words + "</p>", 2000));
    EXPECT_GT(heightOf("<h1>Title</h1>", 300), heightOf("<p>Title</p>", 300)) << "headings are larger";
    EXPECT_EQ(heightOf("", 300), 0);
}

TEST(HtmlDocument, PageStylesApply) {
    const char* plain = "<div>x</div>";
    const char* padded = "<style>div { padding: 20px; }</style><div>x</div>";
    EXPECT_EQ(heightOf(padded, 300), heightOf(plain, 300) + 40);
    EXPECT_EQ(heightOf("<div style=\"min-height: 130px\">x</div>", 300), 130);
}

TEST(HtmlDocument, LinksUnderATap) {
    ui::HtmlDocument doc;
    doc.load(
        "<div style=\"font-size: 20px\"><a href=\"https://example.org/notes\">Link</a> plain text</div>"
        "<p><a href=\"mailto:someone@example.org\">mail</a></p>");
    doc.layout(400);
    EXPECT_EQ(doc.linkAt({5, 10}), "https://example.org/notes");
    EXPECT_EQ(doc.linkAt({200, 10}), std::nullopt);
    EXPECT_EQ(doc.linkAt({5, 500}), std::nullopt);
    EXPECT_EQ(doc.linkAt({5, 10}), "https://example.org/notes") << "asking again gives the same";
}

TEST(HtmlDocument, ScriptsStylesAndHeadsAreNeverShown) {
    struct Case {
        const char* html;
    } cases[] = {
        {"<script>document.body.innerHTML = 'HACKED HACKED HACKED';</script>"},
        {"<head><title>A title</title><style>p{}</style></head>"},
        {"<style>p { color: red }</style><script src=\"http://127.0.0.1:1/x.js\"></script>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(heightOf(c.html, 300), 0) << c.html;
        EXPECT_EQ(inkIn(c.html, 300, 60, {0, 0, 300, 60}), 0) << c.html;
    }
    EXPECT_GT(inkIn("<p>visible</p>", 300, 60, {0, 0, 300, 60}), 0);
}

TEST(HtmlDocument, DamagedPagesLayOutAndDraw) {
    std::string megabyte;
    megabyte.reserve(1 << 20);
    while (megabyte.size() < (1u << 20)) megabyte += "release notes ümlaut text ";
    std::string oneWord(100000, 'x');
    struct Case {
        const char* what;
        std::string html;
    } cases[] = {
        {"unclosed tags", "<p><b>bold <i>italic <ul><li>one<li>two<p>after"},
        {"stray closing tags", "</div></p></ul>text</b>"},
        {"a megabyte of text", "<p>" + megabyte + "</p>"},
        {"one long word", "<p>" + oneWord + "</p>"},
        {"a picture that does not exist", "<p>before<img src=\"nowhere/missing.png\" width=\"40\">after</p>"},
        {"a remote picture and style sheet",
         "<link rel=\"stylesheet\" href=\"http://127.0.0.1:1/x.css\"><img "
         "src=\"http://127.0.0.1:1/i.png\">text"},
        {"a script among the text", "<p>a</p><script>while(true){}</script><p>b</p>"},
        {"not UTF-8", std::string("<p>\xff\xfe\xc3</p>")},
        {"deep nesting", std::string(2000, '<') + "div>" + "x"},
    };
    for (const Case& c : cases) {
        ui::HtmlDocument doc;
        doc.load(c.html);
        int h = doc.layout(320);
        EXPECT_GE(h, 0) << c.what;
        ui::ImageContext ctx({320, 200}, 1);
        doc.draw(ctx.context(), 0, 0, {0, 0, 320, 200});
    }
    EXPECT_GT(heightOf("<p>" + megabyte + "</p>", 320), 10000);
}

// A word wider than its line breaks inside the line where the page asks for it (the release notes'
// "word-wrap: break-word"), at every width the page is laid out at, and only such a word breaks.
TEST(HtmlDocument, LongWordsBreakWhereThePageAsksForIt) {
    const std::string url =
        "https://updates.dudir.org/apps/3f8a1c7e2b9d40e6a5c1f7d2b8e4a093/app_versions/"
        "7/release-notes-of-version-11.0.html";
    ASSERT_EQ(url.size(), 113u);
    auto page = [&](const char* style) {
        return std::string("<html><head><style>body { font: 13px Helvetica; padding: 8px; ") + style +
               "}</style></head><body><p>Read <a href=\"" + url + "\">" + url + "</a> for more.</p>" +
               "<ul><li>" + std::string(300, 'x') + "</li></ul></body></html>";
    };
    const int unbroken = heightOf(page(""), 4000);
    for (const char* style : {"word-wrap: break-word;", "overflow-wrap: break-word;"}) {
        SCOPED_TRACE(style);
        ui::HtmlDocument doc;
        doc.load(page(style));
        for (int width : {320, 200, 540, 4000, 320}) {
            SCOPED_TRACE(width);
            const int height = doc.layout(width);
            EXPECT_LE(doc.width(), width) << "nothing reaches past the right edge";
            if (width == 4000) {
                EXPECT_EQ(height, unbroken) << "one line each when there is room";
            }
            if (width == 200) {
                EXPECT_GT(height, 150);
            }
        }
        // Every piece of the broken link still follows it; the page draws inside its width.
        doc.layout(320);
        int linked = 0;
        for (int y = 0; y < doc.height(); y += 2)
            if (doc.linkAt({20, double(y)}) == url) ++linked;
        EXPECT_GT(linked, 12) << "the link covers more than one line";
    }
    // Without the request a word keeps to its line, as a browser keeps it.
    ui::HtmlDocument plain;
    plain.load(page(""));
    plain.layout(320);
    EXPECT_GT(plain.width(), 320);

    // Words that fit a line are never cut: a paragraph of them wraps between words only, to the
    // same height as without the request.
    std::string words;
    for (int i = 0; i < 40; ++i) words += "wordy ";
    EXPECT_EQ(heightOf("<style>body{word-wrap:break-word}</style><p>" + words + "</p>", 150),
              heightOf("<p>" + words + "</p>", 150));
}

// The same page drawn: the ink of a long link stays inside the width, none of it is cut at the edge.
TEST(HtmlView, ALongLinkIsDrawnInsideTheView) {
    const std::string url(113, 'w');
    const std::string html = "<style>body { word-wrap: break-word; padding: 8px; }</style><p><a href=\"x\">" +
                             url + "</a></p>";
    auto view = ui::View::make<ui::HtmlView>(ui::Rect{0, 0, 300, 400});
    view->loadHTMLString(html);
    const int height = int(view->contentHeight());
    EXPECT_GT(height, 60);
    // Nothing drawn in the last 8 points (the padding), everything of the link drawn above its height.
    EXPECT_EQ(inkIn(html, 300, 400, {292, 0, 8, 400}), 0);
    EXPECT_GT(inkIn(html, 300, 400, {0, 0, 292, double(height)}), 500);
}

TEST(HtmlView, TapOnALinkAsksTheHandlerAndMovingOffCancels) {
    auto view = ui::View::make<ui::HtmlView>(ui::Rect{0, 0, 300, 100});
    std::vector<std::string> tapped;
    view->linkTapped = [&](const std::string& href) {
        tapped.push_back(href);
        return false;
    };
    int loads = 0;
    view->loaded = [&] { ++loads; };
    view->loadHTMLString(
        "<div style=\"font-size: 20px\"><a href=\"https://example.org/\">Link</a> text</div>");
    EXPECT_EQ(loads, 1);
    EXPECT_GT(view->contentHeight(), 10);
    view->touchesBegan({5, 10});
    view->touchesEnded({5, 10});
    view->touchesBegan({5, 10});
    view->touchesEnded({250, 90});  // ended elsewhere
    view->touchesBegan({250, 10});
    view->touchesEnded({250, 10});  // not a link
    EXPECT_EQ(tapped, std::vector<std::string>{"https://example.org/"});
    EXPECT_EQ(view->html(),
              "<div style=\"font-size: 20px\"><a href=\"https://example.org/\">Link</a> text</div>");
}

TEST(HtmlView, WidthChangeLaysOutAgain) {
    auto view = ui::View::make<ui::HtmlView>(ui::Rect{0, 0, 600, 100});
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word ";
    view->loadHTMLString("<p>" + words + "</p>");
    double wide = view->contentHeight();
    view->setFrame({0, 0, 150, 100});
    view->layoutForCurrentWidth();
    EXPECT_GT(view->contentHeight(), 2 * wide);
    EXPECT_EQ(view->sizeThatFits().width, 150);
}

}  // namespace
