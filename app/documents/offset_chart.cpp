// The temperament offset chart "ZAVIRovidu_TemperamentOffest_Charts.pdf": every temperament of the
// catalogue, family by family in the order the temperament screens list them, as a bar chart of its
// twelve offsets (cents from equal temperament, A = 0) with the value written under each note.
// The offsets come from the temperament generator reading the same catalogue text the database is
// built from, so the chart and the catalogue cannot disagree.
#include "app/documents/offset_chart.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/documents/drawing.h"

namespace documents {

namespace {

// A5 portrait: narrow enough to stay readable when a phone scales the page to its width.
constexpr double kPageWidth = 420.0;
constexpr double kPageHeight = 595.0;
constexpr double kMargin = 28.0;
// Kept free above the bottom margin: content ends at 595 - 28 - 22 = 545, and the footer's line is
// drawn at 555.
constexpr double kFooterHeight = 22.0;
constexpr double kContentWidth = kPageWidth - 2 * kMargin;
constexpr double kAxisWidth = 26.0;                                 // the cent labels left of a chart
// (364 - 26) / 12, about 28.2 points; names, values and bars all use it, so they stay aligned.
constexpr double kColumnWidth = (kContentWidth - kAxisWidth) / 12;  // one note
constexpr double kPlotHeight = 62.0;
constexpr double kRowText = 11.0;

// Columns in the order musicians read them, C to B; each maps to the catalogue's column (A = 0).
struct Column {
    const char* label;
    int catalogueIndex;
};
// The catalogue counts half steps up from A, so C, three above it, is at index 3, and the row
// wraps round to A at 0. Each index from 0 to 11 appears once.
constexpr Column kColumns[12] = {{"C", 3},  {"C♯", 4}, {"D", 5},   {"E♭", 6}, {"E", 7},  {"F", 8},
                                 {"F♯", 9}, {"G", 10}, {"G♯", 11}, {"A", 0},  {"B♭", 1}, {"B", 2}};

const RGB kInk = rgb(34, 36, 40);
const RGB kMutedInk = rgb(104, 110, 118);
const RGB kRule = rgb(200, 204, 210);
const RGB kGrid = rgb(228, 231, 235);
const RGB kBand = rgb(246, 247, 249);
const RGB kSharp = rgb(222, 110, 58);  // above equal temperament
const RGB kFlat = rgb(52, 118, 196);   // below equal temperament
const RGB kHeading = rgb(55, 91, 118);

// Points into the catalogue, which must outlive the section. `temperaments` is never empty in a
// section built by sectionsOf(), and ChartWriter::section() relies on that when it takes the first
// one.
struct Section {
    const catalogue::TemperamentTypeRow* type = nullptr;
    const catalogue::TemperamentFamilyRow* family = nullptr;
    std::vector<const catalogue::TemperamentRow*> temperaments;
};

// Families with at least one temperament, in type then family display order; temperaments in
// their display order.
std::vector<Section> sectionsOf(const catalogue::TemperamentCatalogue& cat) {
    std::vector<const catalogue::TemperamentTypeRow*> types;
    for (const auto& t : cat.types) types.push_back(&t);
    // A stable sort keeps rows with equal display order as the catalogue has them, so the pages
    // come out the same on each run.
    std::stable_sort(types.begin(), types.end(),
                     [](auto* a, auto* b) { return a->displayOrder < b->displayOrder; });
    std::vector<Section> sections;
    for (const auto* type : types) {
        std::vector<const catalogue::TemperamentFamilyRow*> families;
        for (const auto& f : cat.families)
            if (f.typeID == type->id) families.push_back(&f);
        std::stable_sort(families.begin(), families.end(),
                         [](auto* a, auto* b) { return a->displayOrder < b->displayOrder; });
        for (const auto* family : families) {
            Section s{type, family, {}};
            for (const auto& t : cat.temperaments)
                if (t.familyID == family->id) s.temperaments.push_back(&t);
            std::stable_sort(s.temperaments.begin(), s.temperaments.end(),
                             [](auto* a, auto* b) { return a->displayOrder < b->displayOrder; });
            if (!s.temperaments.empty()) sections.push_back(std::move(s));
        }
    }
    return sections;
}

// The scale every chart shares, so that charts compare at a glance: the largest offset rounded up
// to 5 cents.
double chartRange(const catalogue::TemperamentCatalogue& cat) {
    double largest = 0;
    for (const auto& t : cat.temperaments)
        for (double v : t.offsets) largest = std::max(largest, std::fabs(v));
    // The small subtraction keeps rounding noise from adding a step: 21.5 gives 25, while
    // 20.000000001 stays 20. The minimum of 5 keeps the scale usable when all offsets are 0, since
    // plot() divides by it.
    return std::max(5.0, std::ceil(largest / 5.0 - 1e-9) * 5.0);
}

// Writes the pages from top to bottom. `y_` is the next free position: each part draws there and
// moves it down, and starts a new page first when it would not fit. Call titlePage() once, then
// section() for each family, then finish(), which puts the footer on the last page; the other
// pages get theirs in newPage().
class ChartWriter {
  public:
    ChartWriter(cairo_t* cr, double range, std::string separator)
        : cr_(cr), text_(cr), range_(range), separator_(std::move(separator)) {}

    void titlePage(std::size_t temperamentCount) {
        y_ = kMargin;
        y_ += text_.draw("Temperament Offset Charts", "Lato Bold 20", kInk, kMargin, y_, kContentWidth) + 6;
        std::string intro =
            "How far each note of a temperament lies from equal temperament, in cents (hundredths of a "
            "half step), with A at 0. Bars above the line are sharper than equal temperament, bars below "
            "are flatter; the value under each note is the offset the tuner applies. All " +
            std::to_string(temperamentCount) + " temperaments share one scale of ±" +
            std::to_string(static_cast<int>(range_)) + " cents.";
        y_ += text_.draw(intro, "Lato 9.5", kMutedInk, kMargin, y_, kContentWidth) + 10;
        legend();
        y_ += 14;
    }

    void section(const Section& s) {
        // The heading is kept with its first temperament, so a family title is never left alone at
        // the foot of a page. Later temperaments find their own page breaks.
        double needed = sectionHeadingHeight(s) + blockHeight(*s.temperaments.front());
        if (y_ + needed > bottom()) newPage();
        cairo_set_source_rgb(cr_, kHeading.r, kHeading.g, kHeading.b);
        cairo_rectangle(cr_, kMargin, y_, kContentWidth, 1.5);
        cairo_fill(cr_);
        y_ += 6;
        y_ += text_.draw(upper(s.type->name), "Lato Bold 7.5", kHeading, kMargin, y_, kContentWidth) + 1;
        y_ += text_.draw(s.family->name, "Lato Bold 14", kHeading, kMargin, y_, kContentWidth) + 1;
        if (!s.family->detail.empty())
            y_ += text_.draw(s.family->detail, "Lato Italic 8.5", kMutedInk, kMargin, y_, kContentWidth);
        y_ += 8;
        for (const auto* t : s.temperaments) temperament(*t);
        y_ += 6;
    }

    void finish() { footer(); }

  private:
    double bottom() const { return kPageHeight - kMargin - kFooterHeight; }

    // Changes ASCII letters only; the bytes of accented letters in UTF-8 pass through as they are.
    static std::string upper(const std::string& s) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }

    // Must add up to what section() moves `y_` before its first temperament, fixed gaps included
    // (6, 1, 1 and 8). Change the two together, with the same fonts, or page breaks will be
    // misjudged.
    double sectionHeadingHeight(const Section& s) {
        double h = 6 + text_.measure(upper(s.type->name), "Lato Bold 7.5", kContentWidth) + 1 +
                   text_.measure(s.family->name, "Lato Bold 14", kContentWidth) + 1 + 8;
        if (!s.family->detail.empty()) h += text_.measure(s.family->detail, "Lato Italic 8.5", kContentWidth);
        return h;
    }

    // The same pairing with temperament(): 4 above the plot, 62 for it, two text rows of 11 and 12
    // below make 100 points, plus the name and the detail.
    double blockHeight(const catalogue::TemperamentRow& t) {
        double h = text_.measure(t.name, "Lato Bold 10.5", kContentWidth) + 1;
        if (!t.detail.empty()) h += text_.measure(t.detail, "Lato 8", kContentWidth);
        return h + 4 + kPlotHeight + 2 * kRowText + 12;
    }

    void newPage() {
        // The footer has to be drawn before the page is emitted, and with the old page number.
        footer();
        cairo_show_page(cr_);
        ++page_;
        y_ = kMargin;
    }

    // Placed from the page's bottom edge, without using or moving `y_`, so it can be drawn at any
    // moment before the page is emitted.
    void footer() {
        char text[96];
        std::snprintf(text, sizeof text, "Dudir · Temperament offset charts · page %d", page_);
        cairo_set_source_rgb(cr_, kRule.r, kRule.g, kRule.b);
        cairo_rectangle(cr_, kMargin, kPageHeight - kMargin - 12, kContentWidth, 0.5);
        cairo_fill(cr_);
        text_.draw(text, "Lato 7", kMutedInk, kMargin, kPageHeight - kMargin - 8, kContentWidth,
                   Align::Center);
    }

    void legend() {
        double x = kMargin;
        for (auto [colour, label] : {std::pair{&kSharp, "sharper than equal temperament"},
                                     std::pair{&kFlat, "flatter than equal temperament"}}) {
            cairo_set_source_rgb(cr_, colour->r, colour->g, colour->b);
            cairo_rectangle(cr_, x, y_ + 2, 10, 8);
            cairo_fill(cr_);
            x += 14;
            text_.draw(label, "Lato 8.5", kInk, x, y_, kContentWidth);
            // The measured width of the label places the next swatch, so both entries share one
            // line; `y_` moves only once, after the loop.
            x += text_.width(label, "Lato 8.5") + 16;
        }
        y_ += 12;
    }

    void temperament(const catalogue::TemperamentRow& t) {
        // Name, plot and values stay together on one page. Right after a heading this does not
        // break, as section() has already made room for both.
        if (y_ + blockHeight(t) > bottom()) newPage();
        y_ += text_.draw(t.name, "Lato Bold 10.5", kInk, kMargin, y_, kContentWidth) + 1;
        if (!t.detail.empty()) y_ += text_.draw(t.detail, "Lato 8", kMutedInk, kMargin, y_, kContentWidth);
        y_ += 4;
        plot(t, y_);
        y_ += kPlotHeight;

        // Note names, then the values: two rows under the columns.
        const double left = kMargin + kAxisWidth;
        for (int i = 0; i < 12; ++i)
            text_.draw(kColumns[i].label, "Lato Bold 8", kInk, left + i * kColumnWidth, y_ + 1, kColumnWidth,
                       Align::Center);
        y_ += kRowText;
        for (int i = 0; i < 12; ++i) {
            double v = t.offsets[kColumns[i].catalogueIndex];
            // Values below 0.05 are the ones formatCents() prints as zero, so a zero is never
            // shown in the colour of sharp or flat.
            const RGB& colour = std::fabs(v) < 0.05 ? kMutedInk : (v > 0 ? kSharp : kFlat);
            text_.draw(formatCents(v, separator_), "DejaVu Sans Condensed 7", colour, left + i * kColumnWidth,
                       y_, kColumnWidth, Align::Center);
        }
        y_ += kRowText + 12;
    }

    void plot(const catalogue::TemperamentRow& t, double top) {
        const double left = kMargin + kAxisWidth;
        const double width = 12 * kColumnWidth;
        const double mid = top + kPlotHeight / 2;
        // Points per cent, with 2 points left free at top and bottom: at a range of 25 this is 29
        // / 25 = 1.16, so a 10-cent bar is 11.6 points tall.
        const double perCent = (kPlotHeight / 2 - 2) / range_;

        cairo_set_source_rgb(cr_, kBand.r, kBand.g, kBand.b);
        cairo_rectangle(cr_, left, top, width, kPlotHeight);
        cairo_fill(cr_);

        // Grid every 10 cents (every 5 when the range is small), each line labelled.
        const double step = range_ > 20 ? 10 : 5;
        cairo_set_line_width(cr_, 0.5);
        for (double c = step; c <= range_ + 1e-9; c += step) {
            for (double sign : {1.0, -1.0}) {
                // Cairo's y grows downwards, so sharper values are subtracted from the middle.
                double y = mid - sign * c * perCent;
                cairo_set_source_rgb(cr_, kGrid.r, kGrid.g, kGrid.b);
                cairo_move_to(cr_, left, y);
                cairo_line_to(cr_, left + width, y);
                cairo_stroke(cr_);
                char label[16];
                std::snprintf(label, sizeof label, "%s%d", sign > 0 ? "+" : "−", static_cast<int>(c));
                text_.draw(label, "Lato 5.5", kMutedInk, kMargin, y - 3.8, kAxisWidth - 4, Align::Right);
            }
        }
        text_.draw("0", "Lato 5.5", kMutedInk, kMargin, mid - 3.8, kAxisWidth - 4, Align::Right);

        for (int i = 0; i < 12; ++i) {
            double v = t.offsets[kColumns[i].catalogueIndex];
            // Keeps the sign of `v`. With the range from chartRange() nothing is cut, as it covers
            // the largest offset; the clamp holds bars inside the band for a smaller range.
            double h = std::clamp(v, -range_, range_) * perCent;
            if (std::fabs(h) < 0.01) continue;
            const RGB& colour = v > 0 ? kSharp : kFlat;
            // 0.22 free on each side and 0.56 for the bar centre it in its column.
            double x = left + i * kColumnWidth + kColumnWidth * 0.22;
            cairo_set_source_rgb(cr_, colour.r, colour.g, colour.b);
            // The rectangle starts at its top edge: a sharp bar begins `h` above the middle line,
            // a flat one hangs from the line.
            cairo_rectangle(cr_, x, v > 0 ? mid - h : mid, kColumnWidth * 0.56, std::fabs(h));
            cairo_fill(cr_);
        }
        // The zero line comes last so that it lies over the ends of the bars.
        cairo_set_source_rgb(cr_, kInk.r, kInk.g, kInk.b);
        cairo_set_line_width(cr_, 0.8);
        cairo_move_to(cr_, left, mid);
        cairo_line_to(cr_, left + width, mid);
        cairo_stroke(cr_);
    }

    cairo_t* cr_;
    TextDrawer text_;
    double range_;
    std::string separator_;
    double y_ = kMargin;
    int page_ = 1;
};

}  // namespace

// Rounds to a tenth first and picks the sign from the rounded value: -2.25 with "," gives "−2,3",
// and -0.04 gives "0,0" without a sign, where printf alone would leave a minus.
std::string formatCents(double cents, const std::string& separator) {
    double rounded = std::round(cents * 10.0) / 10.0;
    if (std::fabs(rounded) < 0.05) return "0" + separator + "0";
    char buf[32];
    // U+2212 MINUS SIGN for negative values: it has the width of the plus sign, so columns line up.
    // This program leaves LC_NUMERIC at "C": printf writes a point, which becomes the separator.
    std::snprintf(buf, sizeof buf, "%s%.1f", rounded > 0 ? "+" : "−", std::fabs(rounded));
    std::string text = buf;
    // Relies on the point being there: under a locale with another decimal mark, find would return
    // npos and replace would throw.
    text.replace(text.find('.'), 1, separator);
    return text;
}

// False means that `error`, if given, says why; a file may still be left at `path`, so the caller
// has to remove it.
bool writeOffsetChart(const catalogue::TemperamentCatalogue& cat, const std::string& path, std::string* error,
                      const std::string& separator) {
    if (cat.temperaments.empty()) {
        if (error) *error = "the catalogue has no temperaments";
        return false;
    }
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kPageWidth, kPageHeight);
    // Cairo reports failure through the status of the surface it returns, not with a null pointer,
    // so the surface is destroyed on this path too.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        if (error)
            *error = std::string("cannot create ") + path + ": " +
                     cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "Temperament Offset Charts");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, "Dudir");
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Dudir");
    // A fixed date keeps the file the same from build to build.
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "2026-01-01T00:00:00Z");
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    {
        // The block ends the writer, and with it the Pango layout made from `cr`, before `cr` is
        // destroyed.
        ChartWriter writer(cr, chartRange(cat), separator);
        writer.titlePage(cat.temperaments.size());
        for (const Section& s : sectionsOf(cat)) writer.section(s);
        writer.finish();
    }
    // Emits the last page; newPage() emits only the pages before it.
    cairo_show_page(cr);
    // Cairo keeps the first error and ignores later drawing, so one check here covers all pages.
    // It must be read before `cr` is destroyed.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    // Finishing writes out the rest of the PDF, so a full disk may show only now; the surface's
    // status is therefore read afterwards, unless drawing had already failed.
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        if (error) *error = std::string("cannot write ") + path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

}  // namespace documents
