// The update screen's parts: the release-notes page and cell (template, measuring, links), the
// rows, cell texts, heights and button states, and the rendered notes of a three-version feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/ui/device.h"
#include "platform/ui/render.h"
#include "sdk/core/helper.h"
#include "sdk/update/update_screen_model.h"
#include "sdk/update/web_table_view_cell.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace sdk;

namespace {

// Checks what the update screen is built from without a window or an update manager. Version
// records made by hand go through the free functions that give page HTML, row HTML, row indexes,
// heights and button looks, and the results are compared with literal values. Web cells are then
// driven directly: a frame and content are set, addWebView loads and measures the page, and the
// measured size drives the row. The last test joins both halves by feeding row HTML into stacked
// cells and drawing them. The fixture's time zone and bundle must be in place first, because
// expected dates and labels depend on them.
RVZAppVersionMetaInfo version(const char* build, const char* shortVersion,
                              std::optional<std::string> notes = {}, std::optional<double> date = {},
                              std::optional<double> size = {}) {
    RVZAppVersionMetaInfo v;
    v.name = "Dudir";
    v.version = build;
    v.shortVersion = shortVersion;
    // An absent optional and an empty string stay different here. The cell tests pass both, and
    // for the newest version both must end in the same "no release notes" block.
    v.notes = std::move(notes);
    v.date = date;
    v.size = size;
    return v;
}

// Fixes the process-wide settings the expected strings rely on: the time zone behind the dates and
// the bundle behind the localized texts.
class UpdateScreenParts : public testing::Test {
  protected:
    void SetUp() override {
        // The test dates fall on midnight UTC, which is still 14 March in zones west of Greenwich,
        // so a formatter using local time would print another day there.
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ at once.
        tzset();
        ::setenv("DUDIR_BUNDLE", testsupport::bundleDir().c_str(), 1);
        // Comes after the variable is set, so that a main bundle left by an earlier test in the
        // same process is not kept in place of the one named here.
        platform::Bundle::resetMainForTesting();
    }
};

// The whole page is compared, so a changed space, attribute order or style rule fails here. The
// cap on picture size and the word wrapping that other tests depend on live in this template.
TEST_F(UpdateScreenParts, PageTemplateIsExact) {
    EXPECT_EQ(
        rvz_releaseNotesPage(320, "<p>x</p>"),
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><style type=\"text/css\">"
        "body { font: 13px 'Helvetica Neue', Helvetica; color:#626262; word-wrap:break-word; padding:8px;} "
        "ul {padding-left: 18px;} img {max-width:100% !important; max-height:400px !important;}</style>"
        "<meta name=\"viewport\" content=\"user-scalable=no width=320\" /></head>"
        "<body><p>x</p></body></html>");
    // The width is rounded, not truncated: 539.6 gives 540, where truncation would give 539.
    EXPECT_NE(rvz_releaseNotesPage(539.6, "").find("width=540\""), std::string::npos);
}

TEST_F(UpdateScreenParts, CellContentStrings) {
    // Asserting the English text first proves that the strings table was found. Otherwise a
    // missing table would surface as confusing mismatches in the literals below.
    const std::string installed = rvz_localizedSDKString(std::string("UpdateInstalled"));
    const std::string noNotes = rvz_localizedSDKString(std::string("UpdateNoReleaseNotesAvailable"));
    ASSERT_EQ(installed, "Installed");
    const double day = 1710460800;  // 15 March 2024, 00:00 UTC
    // Build "44" is passed as the installed one for every case, so only version 1.1 (44) gets the
    // floated "Installed" mark. Sizes are divided by 1048576 and shown with one decimal: 1572864
    // gives 1.5 MB and 2097152 gives 2.0 MB.
    struct Case {
        const char* what;
        RVZAppVersionMetaInfo v;
        // Decides what missing notes become: a centred message for the newest version, an empty
        // paragraph for an older one.
        bool newest;
        // Changes only the height of the centred message among these cases, 200px when true and
        // 130px when false.
        bool preIOS7;
        std::string expected;
    } cases[] = {
        {"newest with notes, date and size", version("45", "1.2", "<ul><li>a</li></ul>", day, 1572864), true,
         false,
         "<p><b>Version 1.2 (45)</b><br/><small>Mar 15, 2024 - 1.5 MB</small></p><p><ul><li>a</li></ul></p>"},
        {"newest and installed", version("44", "1.1", "n", day), true, false,
         "<p><b>Version 1.1 (44)</b><span style=\"float:right;\"><b>Installed</b></span><br/><small>Mar 15, "
         "2024</small></p><p>n</p>"},
        {"newest without notes", version("45", "1.2"), true, false,
         "<div style=\"min-height:130px;vertical-align:middle;text-align:center;\">" + noNotes + "</div>"},
        {"newest with empty notes, older system", version("45", "1.2", ""), true, true,
         "<div style=\"min-height:200px;vertical-align:middle;text-align:center;\">" + noNotes + "</div>"},
        {"older without notes", version("43", "1.0", std::nullopt, std::nullopt, 2097152), false, false,
         "<p><b>Version 1.0 (43)</b><br/><small>2.0 MB</small></p><p></p>"},
        {"older, size only is no leading dash", version("43", "1.0", "x", std::nullopt, 1048576), false,
         false, "<p><b>Version 1.0 (43)</b><br/><small>1.0 MB</small></p><p>x</p>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rvz_updateCellContent(c.v, c.newest, "44", c.preIOS7), c.expected) << c.what;
}

// What the feed gives is text or content in the row: its version texts cannot open elements,
// its notes carry no style sheet and no style that reaches the row's own line, and a size that is
// none shows nothing (no "0 MB", no figure of hundreds of digits).
TEST_F(UpdateScreenParts, TheFeedsTextsCannotStyleTheRowAndOnlyRealSizesShow) {
    const double day = 1710460800;
    // The build text carries markup. It must come out with its angle brackets as entities, so that
    // it reads as text inside the version line, while the notes keep their real paragraph element.
    auto styled = version("45<style>b{font-size:900px}</style>", "1.2", "<p>n</p>", day);
    EXPECT_EQ(rvz_updateCellContent(styled, true, "44", false),
              "<p><b>Version 1.2 (45&lt;style&gt;b{font-size:900px}&lt;/style&gt;)</b><br/><small>Mar 15, "
              "2024</small></p><p><p>n</p></p>");
    // The laidOut text is what must stand between the last paragraph's tags. Style and link
    // elements vanish with their contents, and an inline style loses its position and top but
    // keeps its colour, written anew as "color: gray".
    struct Case {
        const char* what;
        std::string notes, laidOut;
    } notes[] = {
        {"a style sheet", "<style>b,small{font-size:900px}</style><p>n</p>", "<p>n</p>"},
        {"a linked one", "<link rel=\"stylesheet\" href=\"http://127.0.0.1:1/a.css\"><p>n</p>", "<p>n</p>"},
        {"the picture cap undone", "<style>img{max-height:none !important}</style><img height=\"9000\">",
         "<img height=\"9000\">"},
        {"a style reaching out", "<p style=\"position:absolute;top:-60px;color:gray\">n</p>",
         "<p style=\"color: gray\">n</p>"},
        {"a style sheet alone: no notes at all", "<style>p{display:none}</style>", ""},
    };
    // The rows are asked for as not the newest, so notes that were nothing but a style sheet leave
    // an empty paragraph instead of the centred message.
    for (const Case& c : notes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rvz_updateCellContent(version("45", "1.2", c.notes, day), false, "44", false),
                  "<p><b>Version 1.2 (45)</b><br/><small>Mar 15, 2024</small></p><p>" + c.laidOut + "</p>");
    }
    // Zero, negative and absent sizes show the date alone, and so do absurdly large ones:
    // 1099511627776 bytes would be 1048576 MB.
    struct Size {
        std::optional<double> bytes;
        const char* detail;
    } sizes[] = {
        {1572864.0, "Mar 15, 2024 - 1.5 MB"},
        {0.0, "Mar 15, 2024"},
        {-5.0, "Mar 15, 2024"},
        {1e308, "Mar 15, 2024"},
        {1099511627776.0, "Mar 15, 2024"},
        {std::nullopt, "Mar 15, 2024"},
    };
    // The search text includes both small tags, so a leftover " - " after the date would fail as
    // surely as a wrong figure.
    for (const Size& z : sizes)
        EXPECT_NE(rvz_updateCellContent(version("45", "1.2", "n", day, z.bytes), false, "44", false)
                      .find(std::string("<small>") + z.detail + "</small>"),
                  std::string::npos)
            << z.detail;
}

// Release notes are laid out up to a bound per version and one for all the rows: what is beyond
// ends in "…" and, when the feed names the version's page, a link to the rest.
TEST_F(UpdateScreenParts, LongNotesAreCutToOneBoundPerVersionAndOneForAll) {
    // Whole paragraphs of 48 bytes are appended until 20000 is reached, which takes 417 of them
    // and gives 20016 bytes.
    std::string long20k;
    while (long20k.size() < 20000) long20k += "<p>Calibration from 380 to 480 Hz, and more.</p>";
    // The address has a bare & in the record and must appear as &amp; in the attribute.
    const std::string link =
        "<p><a href=\"https://example.org/v/45?a=1&amp;b=2\">The whole release notes are on "
        "the download page.</a></p>";
    // The first row is short and names a page of its own, to show that a download page alone
    // brings no link: the notes must also have been cut.
    RVZAppVersionList rows{version("46", "1.3", "<p>short</p>")};
    rows.back().downloadPage = "https://example.org/v/46";
    for (int i = 0; i < 6; ++i) {
        rows.push_back(version(std::to_string(45 - i).c_str(), "1.2", long20k));
        // Gives a page to rows 1, 3 and 5 only. Rows 2, 4 and 6 are cut as well but have nothing
        // to link to, so both outcomes are covered.
        if (i % 2 == 0) rows.back().downloadPage = "https://example.org/v/45?a=1&b=2";
    }
    auto endsWithLink = [&](const std::string& cell) {
        return cell.size() >= link.size() && cell.compare(cell.size() - link.size(), link.size(), link) == 0;
    };
    // One allowance shared by all rows. Each call takes from it through the pointer, so the rows
    // must be built from the top down, and later rows get what earlier ones left.
    std::size_t budget = kRVZReleaseNotesTotalBytes;
    std::size_t laidOut = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Build "1" is in no row, so no "Installed" mark appears in any of them.
        const std::string cell = rvz_updateCellContent(rows[i], i == 0, "1", false, &budget);
        const bool cut = i > 0;
        EXPECT_EQ(endsWithLink(cell), cut && rows[i].downloadPage.has_value());
        // The link is a paragraph of its own after the notes, so it has to come off before the
        // notes can be sliced out and measured.
        const std::string body = cell.substr(0, cell.size() - (endsWithLink(cell) ? link.size() : 0));
        // The marker is 15 characters long (8 for the small tag, 4 and 3 for the paragraph tags),
        // so this lands on the first byte of the notes.
        const std::size_t notesAt = body.find("</small></p><p>") + 15;
        // The 4 drops the closing paragraph tag.
        const std::string notes = body.substr(notesAt, body.size() - 4 - notesAt);
        // The bytes are "…" in UTF-8. It must be present in each cut row and absent from the short
        // one.
        EXPECT_EQ(notes.find("\xe2\x80\xa6") != std::string::npos, cut);
        EXPECT_LE(notes.size(), kRVZReleaseNotesMaxBytes);
        laidOut += notes.size();
    }
    // The ellipsis takes 3 bytes and may stand outside the shared bound, once for each of the two
    // rows that get no room.
    EXPECT_LE(laidOut, kRVZReleaseNotesTotalBytes + 3 * 2) << "two rows past the bound show only the …";
    // A lower limit too, since cutting everything to almost nothing would satisfy the upper one.
    EXPECT_GT(laidOut, kRVZReleaseNotesTotalBytes * 9 / 10) << "the room is used";
    EXPECT_EQ(budget, 0u);

    // The list kept from a feed holds no more: the versions past the bound know that their notes
    // were shortened, and their rows say so with the link, as the rows of the whole notes did.
    rvz_keepReleaseNotesBounded(rows);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each row was built with notes, so the optional can be dereferenced even after
        // shortening.
        kept += rows[i].notes->size();
        EXPECT_EQ(rows[i].notesShortened, i > 0) << i;
    }
    EXPECT_EQ(rows[0].notes, "<p>short</p>");
    EXPECT_LE(kept, kRVZReleaseNotesTotalBytes + 3 * 2);
    // Row 5 was past the shared bound, so hardly any notes are left in it, and this call passes no
    // budget. The link can therefore come only from the remembered notesShortened flag.
    EXPECT_TRUE(endsWithLink(rvz_updateCellContent(rows[5], false, "1", false)));
}

// The lists run from newest to oldest. With the installed build at index k, the rows from 0 up to
// but not including k are listed, though at least one, and the rest are appended on request: k = 2
// gives {0, 1} and {2}, while k = 0 still lists {0}. A build not found lists everything.
TEST_F(UpdateScreenParts, RowsListedAndAppended) {
    RVZAppVersionList three{version("3", "3"), version("2", "2"), version("1", "1")};
    RVZAppVersionList one{version("1", "1")};
    using V = std::vector<std::size_t>;
    struct Case {
        const char* what;
        // A reference, so the lists must outlive the table of cases; both are declared before it.
        const RVZAppVersionList& list;
        std::string installed;
        V listed, appended;
    } cases[] = {
        {"only the installed one", one, "1", V{0}, V{}},
        {"installed the oldest", three, "1", V{0, 1}, V{2}},
        {"installed the newest", three, "3", V{0}, V{1, 2}},
        {"installed in the middle", three, "2", V{0}, V{1, 2}},
        {"installed not listed", three, "9", V{0, 1, 2}, V{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rvz_listedVersionIndexes(c.list, c.installed, false), c.listed) << c.what;
        EXPECT_EQ(rvz_previousVersionIndexes(c.list, c.installed), c.appended) << c.what;
        // With the last argument true the installed build no longer limits the list.
        EXPECT_EQ(rvz_listedVersionIndexes(c.list, c.installed, true).size(), c.list.size()) << c.what;
    }
}

TEST_F(UpdateScreenParts, HeightsAndButtonStates) {
    // A measured height wins. Without one, row 0 gets 250 and a later row 44.
    EXPECT_EQ(rvz_updateRowHeight(0, 0), 250);
    EXPECT_EQ(rvz_updateRowHeight(0, 3), 44);
    EXPECT_EQ(rvz_updateRowHeight(87, 0), 87);
    EXPECT_EQ(rvz_updateFooterHeight(900, 700), 50);
    EXPECT_EQ(rvz_updateFooterHeight(600, 700), 50);  // a gap of 100 is not more than 100
    // Both heights are truncated before subtracting: 700 - 599 = 101, which is over 100, so the
    // footer takes the whole gap instead of its usual 50.
    EXPECT_EQ(rvz_updateFooterHeight(599.7, 700.9), 101);
    // The order is the state's number, so a state added in the middle would shift every later key.
    const char* keys[] = {"UpdateButtonOffline", "UpdateButtonCheck", "UpdateButtonSearching",
                          "UpdateButtonUpdate", "UpdateButtonInstalling"};
    for (unsigned long s = 0; s < 5; ++s) {
        auto look = rvz_storeButtonLook(s);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->labelKey, keys[s]);
        EXPECT_EQ(look->enabled, s == 1 || s == 3) << s;
        // Getting the key itself back would put a raw key on the button.
        EXPECT_NE(rvz_localizedSDKString(look->labelKey), look->labelKey) << "a text for every label";
    }
    // A number past the last state yields no look at all rather than a default one.
    EXPECT_FALSE(rvz_storeButtonLook(5));
}

// With no content set, neither addWebView nor a layout pass may create a page, so an unused cell
// costs no load and reports height 0.
TEST_F(UpdateScreenParts, CellWithoutContentMakesNoPage) {
    RVZWebTableViewCell cell;
    cell.setFrame({0, 0, 320, 44});
    cell.addWebView();
    cell.layoutSubviews();
    EXPECT_EQ(cell.webView(), nullptr);
    EXPECT_EQ(cell.webViewSize().height, 0);
    EXPECT_EQ(cell.loadCount(), 0);
}

// Follows one cell through its life: load, unchanged layout, new content at a new width, and
// reuse. The load count and the number of size notifications must rise together.
TEST_F(UpdateScreenParts, CellMeasuresPublishesAndReloadsOnlyOnANewFrame) {
    auto cell = std::make_shared<RVZWebTableViewCell>();
    int published = 0;
    cell->addObserver(kRVZWebCellKeyWebViewSize, [&](const std::string&) { ++published; });
    // The frame has to come before addWebView, since the page is laid out and measured at the
    // cell's width.
    cell->setFrame({0, 0, 540, 44});
    cell->setWebViewContent("<p><b>Version 1.2</b></p><p>Some notes</p>");
    cell->addWebView();
    ASSERT_NE(cell->webView(), nullptr);
    EXPECT_FALSE(cell->webView()->isHidden());
    EXPECT_EQ(published, 1);
    EXPECT_EQ(cell->webViewSize().width, 540);
    double wide = cell->webViewSize().height;
    // 16 is 8 px of padding above and below; with two lines of 13 px the height must exceed 42.
    EXPECT_GT(wide, 16 + 2 * 13);  // the body's padding and two lines
    cell->layoutSubviews();        // the same frame
    EXPECT_EQ(cell->loadCount(), 1);
    std::string longNotes;
    for (int i = 0; i < 50; ++i) longNotes += "notes ";
    cell->setWebViewContent("<p>" + longNotes + "</p>");
    // A narrower frame makes the next layout pass reload. The new content and the new frame
    // together cost one load, not two.
    cell->setFrame({0, 0, 200, 44});
    cell->layoutSubviews();
    EXPECT_EQ(cell->loadCount(), 2);
    EXPECT_EQ(published, 2);
    EXPECT_GT(cell->webViewSize().height, wide);
    // Reuse drops the page and the content, so a recycled cell cannot show the notes of its
    // previous row.
    cell->prepareForReuse();
    EXPECT_EQ(cell->webView(), nullptr);
    EXPECT_FALSE(cell->webViewContent());
}

// Pictures in the notes are never loaded, and the sizes the notes give them are bounded: no
// picture makes a row wider than the cell or taller than a screenful.
TEST_F(UpdateScreenParts, PictureSizesInTheNotesAreBounded) {
    // The size is given once as a height attribute, once as a width attribute and once as inline
    // style, because each could get round a cap that handles just one of them.
    const char* pictures[] = {
        R"(<img height="100000" width="50" />)",
        R"(<img width="100000" height="20" />)",
        R"(<img src="x.png" style="height:100000px; width:100000px" />)",
    };
    for (const char* picture : pictures) {
        SCOPED_TRACE(picture);
        auto cell = std::make_shared<RVZWebTableViewCell>();
        cell->setFrame({0, 0, 320, 44});
        cell->setWebViewContent(std::string("<p>before</p>") + picture + "<p>after</p>");
        cell->addWebView();
        ASSERT_NE(cell->webView(), nullptr);
        // The page's style caps a picture at 400px, which leaves 200 for the two paragraphs and
        // their margins.
        EXPECT_LT(cell->webViewSize().height, 600);
        EXPECT_LE(cell->webViewSize().width, 320);
    }
}

// A tapped link is never loaded in the cell. It goes to the opener if its scheme is http, https or
// mailto, compared without regard to case, and is dropped otherwise. Other navigation types never
// reach the opener, and only Other may load, as the cell's own page does.
TEST_F(UpdateScreenParts, LinkPolicy) {
    RVZWebTableViewCell cell;
    std::vector<std::string> opened;
    cell.setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    struct Case {
        std::string url;
        RVZWebNavigationType type;
        bool loads;
        bool opens;
    } cases[] = {
        {"https://example.org/", RVZWebNavigationType::LinkClicked, false, true},
        {"HTTP://example.org/", RVZWebNavigationType::LinkClicked, false, true},
        {"mailto:someone@example.org", RVZWebNavigationType::LinkClicked, false, true},
        {"file:///etc/passwd", RVZWebNavigationType::LinkClicked, false, false},
        {"javascript:alert(1)", RVZWebNavigationType::LinkClicked, false, false},
        {"itms-services://?action=download", RVZWebNavigationType::LinkClicked, false, false},
        {"relative/page.html", RVZWebNavigationType::LinkClicked, false, false},
        {"https://example.org/", RVZWebNavigationType::FormSubmitted, false, false},
        {"https://example.org/", RVZWebNavigationType::BackForward, false, false},
        {"https://example.org/", RVZWebNavigationType::Reload, false, false},
        {"https://example.org/", RVZWebNavigationType::FormResubmitted, false, false},
        {"about:blank", RVZWebNavigationType::Other, true, false},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the count belongs to this address alone.
        opened.clear();
        EXPECT_EQ(cell.shouldStartLoad(c.url, c.type), c.loads) << c.url;
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.url;
    }
}

TEST_F(UpdateScreenParts, TappedLinkGoesToTheOpenerAndThePageStays) {
    auto cell = std::make_shared<RVZWebTableViewCell>();
    std::vector<std::string> opened;
    cell->setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    cell->setFrame({0, 0, 320, 44});
    cell->setWebViewContent("<p><a href=\"https://example.org/changes\">All changes</a></p>");
    cell->addWebView();
    std::string page = cell->webView()->html();
    // The link's first line: the body's 8 px padding and the paragraph's 13 px margin.
    cell->webView()->touchesBegan({20, 8 + 13 + 6});
    // Lifting at the point of the press makes it a tap, and the extra 6 px lands about halfway
    // down a 13 px line.
    cell->webView()->touchesEnded({20, 8 + 13 + 6});
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/changes"});
    EXPECT_EQ(cell->webView()->html(), page);
    EXPECT_EQ(cell->loadCount(), 1);
}

// The release notes of a three-version feed as the screen shows them, one cell under another.
std::shared_ptr<ui::Image> renderFeed(double width, std::vector<double>* heights) {
    // Build "200" is passed as installed below, so the three cells cover the newest version, a
    // plain older one and the one marked "Installed".
    RVZAppVersionList feed{
        version("300", "3.0",
                "<h3>Stage screen</h3><p>The <b>Stage</b> screen shows the note in <b>large letters</b>.</p>"
                "<ul><li>Needle damping is smoother</li><li>Fewer jumps between octaves</li></ul>"
                "<p>Details: <a href=\"https://example.org/dudir/3.0\">example.org/dudir/3.0</a></p>",
                1710460800, 15 * 1048576.0),
        version("250", "2.5",
                "<p>Temperaments: <b>Werckmeister III</b>, Kirnberger, Vallotti.</p>"
                "<ol><li>Reference pitch now 415–466 Hz</li><li>Übersetzung: Deutsch, Français, Español, "
                "Русский, Ελληνικά</li></ol>",
                1700000000, 14.5 * 1048576.0),
        version("200", "2.0", "<p>First release with the <i>Advanced</i> screen.</p>", 1690000000,
                14 * 1048576.0),
    };
    // The height of 10 is provisional; the real one is set once all cells have been measured.
    auto root = ui::View::make<ui::View>(ui::Rect{0, 0, width, 10});
    root->setBackgroundColor(ui::Color::white());
    double y = 0;
    for (std::size_t i = 0; i < feed.size(); ++i) {
        auto cell = std::make_shared<RVZWebTableViewCell>();
        cell->setFrame({0, y, width, 44});
        cell->setWebViewContent(rvz_updateCellContent(feed[i], i == 0, "200", false));
        cell->setCellBackgroundColor(ui::Color::white());
        cell->addWebView();
        // Measured at a provisional height of 44, then used for the cell's final frame and for the
        // next cell's top. Adding the cell before this would stack it wrongly.
        double h = cell->webViewSize().height;
        heights->push_back(h);
        cell->setFrame({0, y, width, h});
        root->addSubview(cell);
        y += h;
    }
    root->setFrame({0, 0, width, y});
    return ui::renderToImage(*root, {width, y}, ui::mainScreenScale(), ui::Color::white());
}

TEST_F(UpdateScreenParts, ThreeVersionFeedRenders) {
    struct Case {
        const char* device;
        double width;  // the iPad's form sheet, the phone's whole width
    } cases[] = {{"ipad", 540}, {"iphone", 568}};
    for (const Case& c : cases) {
        // Set before rendering, because the screen scale used for the picture comes from the
        // current device. The setting lasts for one round of the loop.
        ui::ScopedDevice d(*ui::DeviceConfig::preset(c.device));
        std::vector<double> heights;
        auto img = renderFeed(c.width, &heights);
        ASSERT_TRUE(img);
        // The picture is written for people to look at; the checks below work on the image in
        // memory.
        fs::path out =
            fs::path(testsupport::binaryDir()) / (std::string("update-notes-") + c.device + ".png");
        ASSERT_TRUE(img->writePNG(out));
        ASSERT_EQ(heights.size(), 3u);
        // Headings, lists and paragraphs: each cell taller than its few lines would be as plain text.
        EXPECT_GT(heights[0], 150) << c.device;
        EXPECT_GT(heights[1], 100) << c.device;
        EXPECT_GT(heights[2], 50) << c.device;
        // Nothing is cut: the last rows of every cell's page are blank (body padding), ink above.
        for (std::size_t i = 0, top = 0; i < heights.size(); top += std::size_t(heights[i]), ++i) {
            double s = img->scale();
            // The last pixel row of the cell: a first cell of 150 points at scale 2 ends at row
            // 299. Text running into that row would mean that the measured height was too small.
            int bottom = int((top + heights[i]) * s) - 1;
            for (int x = 0; x < img->pixelWidth(); x += 3)
                EXPECT_GT(img->pixel(x, bottom).r, 0.95) << c.device;
        }
    }
}

}  // namespace
