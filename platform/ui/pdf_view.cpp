/*
 * Shows a PDF as a column of pages fitted to the view's width, calling poppler through a table of
 * functions bound at run time. loadFile gathers the document, its pages and their sizes in a Doc
 * and puts it in place of the old one only when all of that has worked. pageRect holds the
 * geometry: relayout takes the content height from it and drawContent the place of each page.
 * Since pages scale with the view, drawContent compares the width with the one last laid out and
 * runs relayout first when they differ.
 */
#include "platform/ui/pdf_view.h"

#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/foundation/library.h"

namespace ui {

namespace pdf {

// What the view uses of poppler's GLib interface. The library is opened when the first document is
// (with the libraries it brings it would be a large part of what every start loads), at the
// version whose headers this file is built with.
struct Poppler {
    decltype(&::poppler_document_new_from_file) document_new_from_file = nullptr;
    decltype(&::poppler_document_get_n_pages) document_get_n_pages = nullptr;
    decltype(&::poppler_document_get_page) document_get_page = nullptr;
    decltype(&::poppler_page_get_size) page_get_size = nullptr;
    decltype(&::poppler_page_render) page_render = nullptr;
};

// Null with `why` set when the library or a function is missing; opened once.
const Poppler* poppler(std::string* why) {
    // These statics outlive the call: a failed attempt is not repeated, and each later caller gets
    // the same stored reason.
    static std::once_flag once;
    static Poppler table;
    static const Poppler* loaded = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        void* library = platform::openLibrary(DUDIR_POPPLER_GLIB_SONAME, &failure);
        if (!library) return;
        bool complete = true;
        // After the first missing function the remaining binds do nothing, so `failure` keeps the
        // reason for that one.
        auto bind = [&](auto& function, const char* name) {
            if (!complete) return;
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                platform::librarySymbol(library, name, &failure));
            complete = function != nullptr;
        };
        bind(table.document_new_from_file, "poppler_document_new_from_file");
        bind(table.document_get_n_pages, "poppler_document_get_n_pages");
        bind(table.document_get_page, "poppler_document_get_page");
        bind(table.page_get_size, "poppler_page_get_size");
        bind(table.page_render, "poppler_page_render");
        // Set only once all five functions are bound, so a caller gets a full table or null, never
        // a partly filled one.
        if (complete) loaded = &table;
    });
    if (!loaded && why) *why = failure;
    return loaded;
}

}  // namespace pdf

// Owns one reference to the document and one to each page, released together when the Doc goes.
// `sizes` runs parallel to `pages`: the same index means the same page in both.
struct PDFView::Doc {
    const pdf::Poppler* poppler = nullptr;
    PopplerDocument* document = nullptr;
    std::vector<PopplerPage*> pages;
    std::vector<Size> sizes;
    ~Doc() {
        for (auto* p : pages) g_object_unref(p);
        if (document) g_object_unref(document);
    }
};

PDFView::PDFView(const Rect& frame) : ScrollView(frame) {
    // This grey shows in the gaps between pages, because drawContent paints white only inside the
    // page rectangles.
    setBackgroundColor(Color::rgb255(128, 128, 128));
}

// Defined here because unique_ptr needs the complete Doc to delete it, and the header only
// declares that type.
PDFView::~PDFView() = default;

bool PDFView::loadFile(const std::filesystem::path& path, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return fail("The file \"" + path.string() + "\" does not exist.");
    // Used by both GLib-style calls below. It must be null on entry to each, which holds because a
    // failure of the first one returns.
    GError* gerr = nullptr;
    // g_filename_to_uri accepts absolute paths only, hence the conversion. The returned string is
    // ours and has to be freed on every way out.
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path, ec).c_str(), nullptr, &gerr);
    if (!uri) {
        std::string why = gerr ? gerr->message : "bad file name";
        if (gerr) g_error_free(gerr);
        return fail("The file \"" + path.string() + "\" cannot be named: " + why);
    }
    std::string why;
    const pdf::Poppler* library = pdf::poppler(&why);
    if (!library) {
        g_free(uri);
        return fail("The file \"" + path.string() + "\" cannot be shown: the PDF renderer cannot be loaded (" + why + ")");
    }
    PopplerDocument* document = library->document_new_from_file(uri, nullptr, &gerr);
    g_free(uri);
    if (!document) {
        std::string why = gerr ? gerr->message : "unknown error";
        if (gerr) g_error_free(gerr);
        return fail("The file \"" + path.string() + "\" could not be opened as a PDF document: " + why);
    }
    // From here the Doc owns the document, so the early return for an empty document releases it
    // too.
    auto doc = std::make_unique<Doc>();
    doc->poppler = library;
    doc->document = document;
    int n = library->document_get_n_pages(document);
    for (int i = 0; i < n; ++i) {
        PopplerPage* page = library->document_get_page(document, i);
        // A page that cannot be fetched is left out and later ones move up: if the second of three
        // fails, index 1 is the file's third page and pageCount answers 2.
        if (!page) continue;
        double w = 0, h = 0;
        library->page_get_size(page, &w, &h);
        doc->pages.push_back(page);
        doc->sizes.push_back({w, h});
    }
    if (doc->pages.empty()) return fail("The file \"" + path.string() + "\" has no pages.");
    // Nothing of the view has changed before this point, which is how the earlier document
    // survives a failure. The assignment frees the old Doc.
    doc_ = std::move(doc);
    path_ = path;
    laidOutWidth_ = -1;
    relayout();
    // The top is the minimum offset, not zero: with a top inset of 20 it is -20. The call also
    // ends a slide still running from the previous document.
    setContentOffset(minimumOffset());
    setNeedsDisplay();
    return true;
}

int PDFView::pageCount() const {
    return doc_ ? static_cast<int>(doc_->pages.size()) : 0;
}

Size PDFView::pageSize(int page) const {
    if (!doc_ || page < 0 || page >= pageCount()) return {};
    return doc_->sizes[page];
}

// A page 600 wide in a view 300 wide gives 0.5. Without a document the size is zero and the answer
// is 1.
double PDFView::zoom() const {
    Size s = pageSize(0);
    return s.width > 0 ? bounds().width() / s.width : 1.0;
}

// Adds up the heights of the pages before this one, each followed by a gap. With a width of 300
// and pages of 600 by 800, each is 400 high and the second starts at 408.
Rect PDFView::pageRect(int page) const {
    if (!doc_ || page < 0 || page >= pageCount()) return {};
    const double w = bounds().width();
    double y = 0;
    for (int i = 0; i <= page; ++i) {
        Size s = doc_->sizes[i];
        double h = s.width > 0 ? s.height * w / s.width : 0;
        if (i == page) return {0, y, w, h};
        y += h + kPageGap;
    }
    return {};
}

void PDFView::relayout() {
    if (!doc_) {
        setContentSize({});
        return;
    }
    laidOutWidth_ = bounds().width();
    // The content ends with the last page, with no gap after it: two pages 400 high make 808.
    Rect last = pageRect(pageCount() - 1);
    setContentSize({bounds().width(), last.maxY()});
}

void PDFView::drawContent(cairo_t* cr) {
    if (!doc_) return;
    if (bounds().width() != laidOutWidth_) relayout();
    const double top = contentOffset().y, bottom = top + bounds().height();
    for (int i = 0; i < pageCount(); ++i) {
        Rect r = pageRect(i);
        // Pages lie in ascending order, so those above the visible band are skipped and the first
        // one below it ends the loop.
        if (r.maxY() <= top) continue;
        if (r.minY() >= bottom) break;
        Size s = doc_->sizes[i];
        // Saving and restoring around each page keeps its clip, translation and scale from adding
        // to the next one's.
        cairo_save(cr);
        cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
        cairo_clip(cr);
        // Poppler draws only the page's own marks, so the white paper has to be laid down first.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_translate(cr, r.x(), r.y());
        cairo_scale(cr, r.width() / s.width, r.height() / s.height);
        doc_->poppler->page_render(doc_->pages[i], cr);
        cairo_restore(cr);
    }
}

void PDFView::describe(platform::ValueMap& out) const {
    ScrollView::describe(out);
    out["document"] = path_.filename().string();
    out["pages"] = pageCount();
}

}  // namespace ui
