// HTML of others made content of a page of ours: what styles or leaves the page goes, content
// stays, and the result is well formed and bounded whatever it was given.
#include "platform/ui/html_fragment.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ui/html_view.h"

namespace {

using ui::htmlContentFragment;
// Taken from the header, so the depth check and the exact size worked out from it below follow a
// change of the limit. That size holds only while the limit is at most 200, the number of elements
// nested there.
constexpr std::size_t kDepth = ui::kHtmlFragmentMaxDepth;

// Cleans with a bound of 1 MiB, far above the largest output the tests feed back (16384 bytes), so
// a second pass is not cut for its length. The cut flag is dropped here; tests that care about it
// call htmlContentFragment themselves.
std::string content(const std::string& html) {
    return htmlContentFragment(html, 1 << 20).html;
}

TEST(HtmlContentFragment, ContentStaysWhatStylesOrLeavesThePageGoes) {
    // The expected text is compared byte for byte, so it also fixes how the result is spelled:
    // attribute values in double quotes, kept declarations joined by "; " with lower-case names,
    // and the tbody that the parser adds.
    struct Case {
        const char* what;
        std::string html, expected;
    } cases[] = {
        {"plain content", "<p>a <b>b</b> <i>i</i></p><ul><li>one</li><li>two</li></ul>",
         "<p>a <b>b</b> <i>i</i></p><ul><li>one</li><li>two</li></ul>"},
        {"a link, its address escaped", "<a href=\"https://example.org/?a=1&b=2\">c</a>",
         "<a href=\"https://example.org/?a=1&amp;b=2\">c</a>"},
        {"text escaped", "a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"missing ends closed", "<ul><li>one<li>two</ul><p>x", "<ul><li>one</li><li>two</li></ul><p>x</p>"},
        {"a style sheet first (in the head)", "<style>body{font-size:900px}</style><p>x</p>", "<p>x</p>"},
        {"a style sheet among the content", "<p>x</p><style>img{max-height:none !important}</style>",
         "<p>x</p>"},
        {"a linked style sheet", "<link rel=stylesheet href=\"http://127.0.0.1:1/x.css\"><p>x</p>",
         "<p>x</p>"},
        {"a style sheet inside SVG", "<svg><style>*{display:none}</style><text>t</text></svg><p>x</p>",
         "<p>x</p>"},
        {"a style attribute keeps colour and emphasis only",
         "<p style=\"font-size:900px; color: red;position:absolute;top:-200px;FONT-WEIGHT:bold\">x</p>",
         "<p style=\"color: red; font-weight: bold\">x</p>"},
        {"a style attribute with nothing to keep", "<p style=\"margin-top:-500px\">x</p>", "<p>x</p>"},
        {"a picture's own cap stays ours",
         "<img src=\"a.png\" height=\"1000000\" style=\"max-height:none !important\">",
         "<img src=\"a.png\" height=\"1000000\">"},
        {"scripts, handlers and comments", "<p onclick=\"go()\">y<script>z()</script><!-- note --></p>",
         "<p>y</p>"},
        {"frames, objects and fields", "<iframe src=x></iframe><object>o</object><input value=v><p>x</p>",
         "<p>x</p>"},
        {"the page's own body and unknown elements give up their tags",
         "<body bgcolor=black><notes><p>x</p></notes></body>", "<p>x</p>"},
        {"attributes that could not be written back", "<p a\"b=1 data-x=\"2\">x</p>",
         "<p data-x=\"2\">x</p>"},
        {"tables as a browser builds them", "<table><tr><td>x</td></tr></table>",
         "<table><tbody><tr><td>x</td></tr></tbody></table>"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui::HtmlFragment f = htmlContentFragment(c.html, 1 << 20);
        EXPECT_EQ(f.html, c.expected);
        EXPECT_FALSE(f.cut);
        // A second pass must change nothing. Were text escaped without being parsed first, the
        // "&amp;" made from "b & c" would come back as "&amp;amp;".
        EXPECT_EQ(content(f.html), f.html) << "what it writes it reads back the same";
    }
}

// Whatever the size of what is given, what comes out fits the bound, is cut between characters
// and never inside an entity or a tag, marked "…", with every element closed, and reads back the same.
TEST(HtmlContentFragment, LongContentIsCutWellFormedWithinTheBound) {
    // The sizes make a cut at a plain byte count fail. With a bound of 1001, "<p>", "</p>" and the
    // three-byte mark take 10 bytes and leave 991 for text: 495 two-byte characters fill 990, and
    // 198 entities of five bytes fill 990 too, so the last byte would split one more of either.
    std::string paragraphs, umlauts, entities, elements, deep;
    while (paragraphs.size() < (100u << 10)) paragraphs += "<p>A change to <b>Stage</b>, and more.</p>";
    while (umlauts.size() < 5000) umlauts += "ü";
    while (entities.size() < 5000) entities += "&amp;";
    while (elements.size() < 5000) elements += "<b></b>";
    // Start tags only, 500000 bytes of them, so each end tag in the result has to be supplied by
    // the cleaner.
    for (int i = 0; i < 100000; ++i) deep += "<div>";
    std::string huge = "<p>";
    huge.append(31u << 20, 'x');
    struct Case {
        const char* what;
        std::string html;
        std::size_t maxBytes;
        // The last bytes of the result, where "\xe2\x80\xa6" is "…" in UTF-8. With "</p>" behind
        // it the mark lies inside the paragraph; alone, it follows whatever elements were closed.
        const char* ending;
    } cases[] = {
        {"paragraphs", paragraphs, 4096, "\xe2\x80\xa6</p>"},
        {"two-byte characters", "<p>" + umlauts + "</p>", 1001, "\xe2\x80\xa6</p>"},
        {"entities", "<p>" + entities + "</p>", 1001, "\xe2\x80\xa6</p>"},
        {"empty elements", elements, 1000, "\xe2\x80\xa6"},
        {"thirty-one megabytes of one word", huge, 16384, "\xe2\x80\xa6</p>"},
        {"nested a hundred thousand deep", deep + std::string(16384, 'x'), 1000, "\xe2\x80\xa6"},
        {"a bound too small for anything", paragraphs, 2, "\xe2\x80\xa6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui::HtmlFragment f = htmlContentFragment(c.html, c.maxBytes);
        EXPECT_TRUE(f.cut);
        // The mark itself takes three bytes and is written even when the bound is 2, so the limit
        // checked is never below 3.
        EXPECT_LE(f.html.size(), std::max<std::size_t>(c.maxBytes, 3));
        // Must stop the test here: with a shorter result the unsigned subtraction in the next
        // check would wrap and substr would throw.
        ASSERT_GE(f.html.size(), std::string(c.ending).size());
        EXPECT_EQ(f.html.substr(f.html.size() - std::string(c.ending).size()), c.ending)
            << f.html.substr(0, 200);
        EXPECT_EQ(content(f.html), f.html) << "well formed: it reads back the same";
        // Never more than so many elements inside one another.
        std::size_t open = 0, deepest = 0;
        // Each "<" found is a tag, since one in text is written as "&lt;", and these inputs hold
        // no elements without an end tag. For "<p>a <b>b</b></p>" open goes 1, 2, 1, 0 and deepest
        // stays 2.
        for (std::size_t at = f.html.find('<'); at != std::string::npos; at = f.html.find('<', at + 1)) {
            if (f.html.compare(at, 2, "</") == 0)
                --open;
            else
                deepest = std::max(deepest, ++open);
        }
        EXPECT_LE(deepest, kDepth);
    }
    // 3 + 5 + 4 bytes make 12, so the bound is inclusive and no room is set aside for a mark that
    // isn't needed.
    EXPECT_EQ(htmlContentFragment("<p>short</p>", 12).html, "<p>short</p>") << "exactly the bound is not cut";
    // Nesting beyond the bound keeps the content (what nests deeper still is not parsed: above).
    const ui::HtmlFragment nested = htmlContentFragment(deep.substr(0, 5 * 200) + "bottom", 16384);
    // Giving up the tags of the levels too deep does not count as cutting; the flag stands for
    // lost content.
    EXPECT_FALSE(nested.cut);
    EXPECT_NE(nested.html.find("bottom"), std::string::npos);
    // Each level kept costs 11 bytes, "<div>" and "</div>", and "bottom" adds 6. So exactly kDepth
    // of the 200 levels remain, all closed.
    EXPECT_EQ(nested.html.size(), kDepth * 11 + 6);
}

// Inside a page, the fragment cannot change what the page's own lines look like.
TEST(HtmlContentFragment, APageKeepsItsOwnLinesWhateverTheFragmentAsks) {
    // Puts the cleaned fragment after the page's own line in the same body, where a style sheet
    // that got through would reach that line's p and b as well.
    auto page = [](const std::string& notes) {
        return "<html><head><style>b { color: #626262 }</style></head><body><p><b>Version 2.0</b></p>" +
               content(notes) + "</body></html>";
    };
    auto height = [](const std::string& html) {
        ui::HtmlDocument doc;
        doc.load(html);
        return doc.layout(320);
    };
    // Each fragment below comes down to this same "<p>notes</p>" once its styles are gone, so any
    // difference in height means that a style took effect.
    const int plain = height(page("<p>notes</p>"));
    for (const char* hostile : {"<style>b{display:block;font-size:900px}</style><p>notes</p>",
                                "<style>p{margin:300px}</style><p>notes</p>",
                                "<p style=\"margin-top:-40px;font-size:90px\">notes</p>"}) {
        EXPECT_EQ(height(page(hostile)), plain) << hostile;
    }
}

}  // namespace
