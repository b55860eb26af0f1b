// The PDF view: pages fitted to the width one under another, scrolled; a file that is missing or
// no PDF is refused with a reason and leaves the shown document; the bundle's offset chart shows.
#include "platform/ui/pdf_view.h"

#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/platform/ui/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace ui;
namespace fs = std::filesystem;

namespace {

// Two 200 x 100 point pages: a red block on the left of the first, a blue one on the second.
fs::path twoPagePdf() {
    fs::path path = testsupport::tempDir() / "two.pdf";
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 200, 100);
    cairo_t* cr = cairo_create(s);
    for (auto colour : {Color::rgb255(255, 0, 0), Color::rgb255(0, 0, 255)}) {
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        cairo_rectangle(cr, 0, 0, 100, 100);
        cairo_fill(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return path;
}

}  // namespace

class PDFViewTest : public uitest::WindowTest {
  protected:
    std::shared_ptr<PDFView> showPdfView() {
        auto screen = ViewController::create();
        window_->setRootViewController(screen);
        auto pdf = View::make<PDFView>(Rect(0, 0, 400, 300));
        screen->view()->addSubview(pdf);
        return pdf;
    }
    Color at(int x, int y) { return window_->snapshot(1)->pixel(x, y); }
};

TEST_F(PDFViewTest, PagesFitTheWidthAndScroll) {
    auto pdf = showPdfView();
    std::string error;
    ASSERT_TRUE(pdf->loadFile(twoPagePdf(), &error)) << error;
    EXPECT_EQ(pdf->pageCount(), 2);
    EXPECT_EQ(pdf->pageSize(1), (Size{200, 100}));
    EXPECT_DOUBLE_EQ(pdf->zoom(), 2);
    EXPECT_EQ(pdf->pageRect(1), Rect(0, 200 + PDFView::kPageGap, 400, 200));
    EXPECT_EQ(pdf->contentSize(), (Size{400, 400 + PDFView::kPageGap}));
    EXPECT_EQ(at(50, 100), Color::rgb255(255, 0, 0));
    EXPECT_EQ(at(300, 100), Color::white());
    EXPECT_EQ(at(300, 204), Color::rgb255(128, 128, 128));  // the gap between pages
    pdf->scrollBy(1000);                                    // the wheel, clamped at the end
    EXPECT_EQ(pdf->contentOffset().y, pdf->maximumOffset().y);
    EXPECT_EQ(at(50, 250), Color::rgb255(0, 0, 255));
}

TEST_F(PDFViewTest, UnreadableFilesAreRefusedAndTheShownDocumentStays) {
    auto pdf = showPdfView();
    const fs::path good = twoPagePdf();
    ASSERT_TRUE(pdf->loadFile(good));
    const fs::path text = testsupport::tempDir() / "notes.pdf";
    std::ofstream(text) << "this is no PDF\n";
    const fs::path empty = testsupport::tempDir() / "empty.pdf";
    std::ofstream{empty};
    struct Case {
        fs::path path;
        const char* reason;
    } cases[] = {
        {testsupport::tempDir() / "missing.pdf", "does not exist"},
        {text, "could not be opened as a PDF document"},
        {empty, "could not be opened as a PDF document"},
        {testsupport::tempDir(), "does not exist"},  // a folder
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(pdf->loadFile(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(pdf->path(), good);
        EXPECT_EQ(pdf->pageCount(), 2);
    }
    EXPECT_EQ(at(50, 100), Color::rgb255(255, 0, 0));
}

TEST_F(PDFViewTest, TheOffsetChartOfTheBundleShows) {
    const fs::path chart = testsupport::bundleDir() / "ZAVIRovidu_TemperamentOffest_Charts.pdf";
    if (!fs::exists(chart)) DUDIR_MISSING() << "no built bundle at " << chart;
    auto pdf = showPdfView();
    std::string error;
    ASSERT_TRUE(pdf->loadFile(chart, &error)) << error;
    EXPECT_GE(pdf->pageCount(), 1);
    EXPECT_DOUBLE_EQ(pdf->pageRect(0).width(), 400);
    // Something is printed on the first page in view: not every pixel is the page's white.
    auto snap = window_->snapshot(1);
    int inked = 0;
    for (int y = 0; y < 300; y += 3)
        for (int x = 0; x < 400; x += 3)
            if (snap->pixel(x, y) != Color::white()) ++inked;
    EXPECT_GT(inked, 50);
}
