// HTML pages through litehtml, drawn with Cairo and Pango.
#include "platform/ui/html_view.h"

#include <litehtml.h>
// After the engine's main header, which its other headers need first.
#include <el_text.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ui/font.h"

namespace ui {

namespace {

// Our own defaults for the elements, in the manner of a browser's (no user-agent sheet ships with
// the engine; without one everything would be inline).
const char* const kMasterCss = R"css(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frame, frameset, h1, h2, h3, h4,
h5, h6, noframes, ol, p, ul, center, dir, hr, menu, pre, header, footer, section, article, nav,
aside, main, figure, figcaption, details, summary, table { display: block; }
li { display: list-item; }
head, script, style, title, link, meta, template, iframe, object, embed, applet, base,
param, frame, frameset, datalist, area, map, input, select, textarea, button { display: none; }
body { margin: 0; }
p, blockquote, dl, pre, figure { margin-top: 1em; margin-bottom: 1em; }
blockquote { margin-left: 40px; margin-right: 40px; }
h1 { font-size: 2em; margin-top: 0.67em; margin-bottom: 0.67em; font-weight: bold; }
h2 { font-size: 1.5em; margin-top: 0.83em; margin-bottom: 0.83em; font-weight: bold; }
h3 { font-size: 1.17em; margin-top: 1em; margin-bottom: 1em; font-weight: bold; }
h4 { margin-top: 1.33em; margin-bottom: 1.33em; font-weight: bold; }
h5 { font-size: 0.83em; margin-top: 1.67em; margin-bottom: 1.67em; font-weight: bold; }
h6 { font-size: 0.67em; margin-top: 2.33em; margin-bottom: 2.33em; font-weight: bold; }
b, strong, th, dt { font-weight: bold; }
i, em, cite, var, dfn, address { font-style: italic; }
small { font-size: 0.83em; }
big { font-size: 1.17em; }
sub { vertical-align: sub; font-size: 0.83em; }
sup { vertical-align: super; font-size: 0.83em; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
tt, code, kbd, samp, pre { font-family: monospace; }
pre { white-space: pre; }
ul, ol, menu, dir { margin-top: 1em; margin-bottom: 1em; padding-left: 40px; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
ul ul, ol ul { list-style-type: circle; }
li ul, li ol, ul ul, ul ol, ol ol, ol ul { margin-top: 0; margin-bottom: 0; }
dd { margin-left: 40px; }
hr { border: 1px inset #a0a0a0; margin-top: 0.5em; margin-bottom: 0.5em; }
a:link, a { color: #0000ee; text-decoration: underline; }
center { text-align: center; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
br { display: block; }
img { display: inline-block; }
)css";

// Every measurement goes through this one context, built on first call and kept for the life of
// the process. draw_text makes a context of its own and copies the font options from here, so a
// change to the options below reaches both measuring and drawing.
PangoContext* htmlPangoContext() {
    static PangoContext* ctx = [] {
        PangoContext* c = pango_font_map_create_context(ui::systemFontMap());
        pango_cairo_context_set_resolution(c, 72.0);
        cairo_font_options_t* opts = cairo_font_options_create();
        // With metrics hinting and outline hinting off, glyph advances stay fractional instead of
        // snapping to whole pixels. text_width then rounds once for a whole word, not once for
        // each glyph.
        cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(c, opts);
        cairo_font_options_destroy(opts);
        return c;
    }();
    return ctx;
}

// What stands behind the font handle litehtml passes around as an integer. create_font allocates
// it and delete_font frees it, description included, since the struct has no destructor to do so.
struct HtmlFont {
    PangoFontDescription* description = nullptr;
    unsigned decoration = 0;
    int ascent = 0, descent = 0;
    // The cache belongs to one font, so the text alone is key enough. text_width fills it and
    // stops adding at its cap; nothing is evicted before the font goes.
    std::unordered_map<std::string, int> widths;  // measured words (release notes repeat a lot)
};

// A family Pango has for a CSS font-family list: monospace and serif families where asked,
// otherwise the system font's family.
std::string familyFor(const char* faceName) {
    // The whole list is searched as one lowercase string, so the order of the tests decides, not
    // the order of the families. "DejaVu Sans Mono" is monospace because "mono" is tried first;
    // "Times, sans-serif" gets the system family because "sans" rules out the serif branch. A null
    // name ends at the system family too.
    std::string face = faceName ? faceName : "";
    std::transform(face.begin(), face.end(), face.begin(), [](unsigned char c) { return std::tolower(c); });
    if (face.find("mono") != std::string::npos || face.find("courier") != std::string::npos)
        return "DejaVu Sans Mono";
    if (face.find("sans") == std::string::npos &&
        (face.find("serif") != std::string::npos || face.find("times") != std::string::npos))
        return "DejaVu Serif";
    return Font::systemFont(13).family();
}

void setColor(cairo_t* cr, const litehtml::web_color& c) {
    cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

// The children of any element (the engine lets only its own classes at the list; a word is cut
// into pieces in its place).
struct ChildList : litehtml::element {
    // Naming the protected member through the derived class satisfies the access check, yet the
    // pointer's type is that of a member of litehtml::element, so it applies to an element of any
    // class. No ChildList object is ever made. The reference is to the live list: writing to it
    // changes the tree.
    static litehtml::elements_vector& of(litehtml::element& e) { return e.*(&ChildList::m_children); }
};

}  // namespace

// The container litehtml calls back for fonts, measuring and painting. It owns the document, while
// the document holds only a plain pointer back to it, so the container must outlive each document
// made with it.
struct HtmlDocument::Impl : litehtml::document_container {
    // Declared before the document, and so destroyed after it: the page is built against the style
    // sheet held here.
    litehtml::context context;
    litehtml::document::ptr document;
    // The source is kept because cutting words changes the element tree for good; render() can get
    // whole words back only by parsing this again.
    std::string html;
    // The width at which words too long for their lines were broken (the page as loaded when none).
    std::optional<int> wordsBrokenAt;
    // A stack that set_clip pushes and del_clip pops while a page is drawn. HtmlDocument::draw
    // empties it before and after, so no clip passes from one drawing to the next.
    std::vector<litehtml::position> clips;
    // Where on_anchor_click leaves the address for linkAt, which clears it before each probe.
    std::optional<std::string> clicked;
    // The width given to litehtml for layout, for the client rectangle and for media queries.
    // Until the first layout() sets it, callbacks answer with this default.
    int viewportWidth = 320;

    Impl() { context.load_master_stylesheet(kMasterCss); }

    // Applies the clips litehtml asked for (a drawing call at a time).
    void applyClips(cairo_t* cr) const {
        // Each cairo_clip intersects with the clip already there, so the result is the area common
        // to all the rectangles. A clip can only shrink this way, which is why callers wrap this
        // in cairo_save and cairo_restore.
        for (const auto& c : clips) {
            cairo_rectangle(cr, c.x, c.y, c.width, c.height);
            cairo_clip(cr);
        }
    }

    // Lays the page out at the viewport's width. Words wider than the line they are on break where
    // the page asks for it ("word-wrap" or "overflow-wrap: break-word", as the release notes do):
    // the engine never breaks inside a word, so such a word is cut here into pieces that each fit
    // the width of its block, and the page is laid out again. A page broken at another width is
    // loaded afresh first, so words break only where the present width makes them.
    void render() {
        // A page cut for 300 and now shown at 600 is parsed again, as its pieces would otherwise
        // stay apart on the wider lines. Laid out at 300 again it keeps its pieces, and a page
        // where nothing was cut is not parsed again.
        if (wordsBrokenAt && *wordsBrokenAt != viewportWidth) {
            document = litehtml::document::createFromUTF8(html.c_str(), this, &context);
            wordsBrokenAt.reset();
        }
        // Media queries are evaluated against the new viewport width before the layout that
        // depends on them.
        document->media_changed();
        // This first layout supplies the positions and widths that breakLongWords compares;
        // without it there is no line width to test a word against.
        document->render(viewportWidth);
        if (breakLongWords(document->root())) {
            wordsBrokenAt = viewportWidth;
            document->render(viewportWidth);
        }
    }

    // The room a line of `el`'s block gives its words: the content width of the nearest block,
    // list item or table cell, less the margins, borders and padding of the inline elements between.
    static std::optional<int> lineRoom(const litehtml::element::ptr& el) {
        // For a word in a span with 10 pixels of margin, border and padding on each side, inside a
        // block 300 wide, the room is 300 - 20 = 280. Nested inline elements add up. The result
        // may be zero or negative when the edges exceed the block; piecesOf raises it to 1.
        int inlineEdges = 0;
        for (litehtml::element::ptr a = el->parent(); a; a = a->parent()) {
            switch (a->get_display()) {
                case litehtml::display_block:
                case litehtml::display_list_item:
                case litehtml::display_table_cell:
                    return a->get_position().width - inlineEdges;
                case litehtml::display_inline:
                case litehtml::display_inline_text:
                    inlineEdges += a->content_margins_left() + a->content_margins_right();
                    break;
                default:
                    // An inline block or table sizes itself by its words: the room is that of the
                    // block around it.
                    break;
            }
        }
        // No ancestor sets a line width, so the caller leaves the word whole.
        return std::nullopt;
    }

    // Both properties are looked up with inheritance, so a rule on the body reaches every word
    // under it. White space set to nowrap or pre wins over them: such text stays in one piece
    // however wide it is.
    static bool breaksWords(const litehtml::element::ptr& text) {
        auto is = [&](const char* property) {
            const char* v = text->get_style_property(property, true, "normal");
            return v && (std::strcmp(v, "break-word") == 0 || std::strcmp(v, "anywhere") == 0);
        };
        const litehtml::white_space ws = text->get_white_space();
        if (ws == litehtml::white_space_nowrap || ws == litehtml::white_space_pre) return false;
        return is("word-wrap") || is("overflow-wrap");
    }

    // `word` cut into pieces no wider than `room` (at least one character each), at the boundaries
    // of its clusters: a character and its marks stay together.
    std::vector<std::string> piecesOf(const std::string& word, litehtml::uint_ptr hFont, int room) {
        // No pieces come back for a null font or an empty word, and one piece for a word that
        // fits. The caller treats both as nothing to cut.
        auto* f = reinterpret_cast<HtmlFont*>(hFont);
        std::vector<std::string> pieces;
        if (!f) return pieces;
        PangoLayout* layout = layoutFor(htmlPangoContext(), word.c_str(), f);
        // Each cluster's first byte and width, in the order of the text.
        std::vector<std::pair<int, int>> clusters;
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_cluster_extents(it, nullptr, &logical);
            clusters.emplace_back(pango_layout_iter_get_index(it), logical.width);
        } while (pango_layout_iter_next_cluster(it));
        pango_layout_iter_free(it);
        g_object_unref(layout);
        // Pango walks clusters in visual order, so right-to-left text yields falling byte indexes.
        // Sorting by first byte restores the order of the text, which the substr calls below rely
        // on.
        std::sort(clusters.begin(), clusters.end());
        // Compared in Pango units to avoid rounding each cluster: a room of 100 pixels is 100 *
        // 1024 = 102400. A room of zero or less counts as one pixel.
        const long limit = static_cast<long>(std::max(room, 1)) * PANGO_SCALE;
        std::size_t start = 0;
        long width = 0;
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            const auto at = static_cast<std::size_t>(clusters[i].first);
            // With a room of 100 and clusters 40 wide, two make 80 and a third would make 120, so
            // the cut falls before the third and the width starts again from zero. Testing at >
            // start gives each piece at least one cluster even when that cluster alone is too
            // wide, so no empty piece is made.
            if (at > start && width + std::abs(clusters[i].second) > limit) {
                pieces.push_back(word.substr(start, at - start));
                start = at;
                width = 0;
            }
            width += std::abs(clusters[i].second);
        }
        // What remains after the last cut; for a word that was not cut this is the whole word.
        if (start < word.size()) pieces.push_back(word.substr(start));
        return pieces;
    }

    // Cuts the words of `el` and its descendants that are wider than their line and may break;
    // true when any was cut.
    bool breakLongWords(const litehtml::element::ptr& el) {
        if (!el) return false;
        // A reference to the element's own list. It is read throughout the loop and replaced only
        // after it, so the indexes stay valid while pieces are collected in the new list.
        litehtml::elements_vector& children = ChildList::of(*el);
        bool below = false, here = false;
        litehtml::elements_vector kept;  // the new list of children, once one is cut
        for (std::size_t i = 0; i < children.size(); ++i) {
            // A copy of the pointer, so the word stays alive while it is detached and its pieces
            // are made.
            const litehtml::element::ptr child = children[i];
            std::vector<std::string> pieces;
            if (!child) {
            } else if (!dynamic_cast<litehtml::el_text*>(child.get()) || child->is_white_space()) {
                // The recursive call stands first on purpose: with the operands swapped, the ||
                // would skip the remaining subtrees once one cut had been made.
                below = breakLongWords(child) || below;
            } else if (const std::optional<int> room = lineRoom(child);
                       room && child->width() > *room && breaksWords(child)) {
                // Reached only for a word that has a known room, is wider than it and may break.
                // The pieces are measured with the word's own font, the one its width came from.
                litehtml::tstring word;
                child->get_text(word);
                pieces = piecesOf(word, child->get_font(), *room);
            }
            // The child stays as it is. Once an earlier sibling has been cut, it must also be
            // copied to the new list, or it would vanish when that list replaces the old one.
            if (pieces.size() < 2) {
                if (here) kept.push_back(child);
                continue;
            }
            // The pieces take the word's place among its siblings.
            if (!here) kept.assign(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(i));
            // From here on the new list holds all that precedes this word, and later children are
            // appended to it one by one.
            here = true;
            child->parent(nullptr);
            for (const auto& piece : pieces) {
                auto text = std::make_shared<litehtml::el_text>(piece.c_str(), document);
                // The parent is set before the styles are parsed, because a text element takes its
                // font and its other inherited properties from its parent.
                text->parent(el);
                text->parse_styles(false);
                kept.push_back(text);
            }
        }
        // Replaced only when something was cut here; a cut further down changes the list of that
        // descendant, not this one.
        if (here) children = std::move(kept);
        return here || below;
    }

    // Returns a new HtmlFont as an opaque handle that is released through delete_font. The metrics
    // written to fm are what litehtml builds its line boxes from, and draw_text later relies on
    // the same descent to find the baseline.
    litehtml::uint_ptr create_font(const litehtml::tchar_t* faceName, int size, int weight,
                                   litehtml::font_style italic, unsigned int decoration,
                                   litehtml::font_metrics* fm) override {
        auto* f = new HtmlFont;
        f->description = pango_font_description_new();
        pango_font_description_set_family(f->description, familyFor(faceName).c_str());
        // An absolute size is in device units, so the pixel size from litehtml is used as it
        // stands, with no conversion by resolution. Sizes below 1 become 1.
        pango_font_description_set_absolute_size(f->description, std::max(size, 1) * PANGO_SCALE);
        // Pango's weights use the same numbers as CSS, so the value passes through once held
        // within 100 to 1000.
        pango_font_description_set_weight(f->description,
                                          static_cast<PangoWeight>(std::clamp(weight, 100, 1000)));
        pango_font_description_set_style(
            f->description, italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
        f->decoration = decoration;
        PangoFontMetrics* m = pango_context_get_metrics(htmlPangoContext(), f->description, nullptr);
        // Rounded up to whole pixels because litehtml works in integers: an ascent of 14.2 becomes
        // 15, leaving room for the glyphs instead of shaving them.
        f->ascent = static_cast<int>(std::ceil(pango_font_metrics_get_ascent(m) / double(PANGO_SCALE)));
        f->descent = static_cast<int>(std::ceil(pango_font_metrics_get_descent(m) / double(PANGO_SCALE)));
        pango_font_metrics_unref(m);
        if (fm) {
            fm->ascent = f->ascent;
            fm->descent = f->descent;
            fm->height = f->ascent + f->descent;
            // An approximation, half the ascent: 15 gives 7. At least 1 is reported.
            fm->x_height = std::max(1, f->ascent / 2);
            // Asks litehtml to pass spaces to draw_text as well, so that an underline runs on
            // between words instead of breaking at each gap.
            fm->draw_spaces = italic == litehtml::fontStyleItalic || decoration != 0;
        }
        return reinterpret_cast<litehtml::uint_ptr>(f);
    }
    void delete_font(litehtml::uint_ptr hFont) override {
        auto* f = reinterpret_cast<HtmlFont*>(hFont);
        if (!f) return;
        pango_font_description_free(f->description);
        delete f;
    }
    // The caller owns the returned layout and must unref it. text_width and piecesOf both measure
    // through here, so a word judged too wide is cut by the same measure.
    static PangoLayout* layoutFor(PangoContext* ctx, const char* text, const HtmlFont* f) {
        PangoLayout* layout = pango_layout_new(ctx);
        pango_layout_set_font_description(layout, f->description);
        pango_layout_set_text(layout, text, -1);
        return layout;
    }
    int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr hFont) override {
        auto* f = reinterpret_cast<HtmlFont*>(hFont);
        if (!f || !text) return 0;
        auto it = f->widths.find(text);
        if (it != f->widths.end()) return it->second;
        PangoLayout* layout = layoutFor(htmlPangoContext(), text, f);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        g_object_unref(layout);
        // Rounded up, so a word of 41.2 pixels takes 42 and does not run into its neighbour.
        int w = static_cast<int>(std::ceil(logical.width / double(PANGO_SCALE)));
        // Past the cap words are still measured correctly, only afresh on each call, which bounds
        // the memory a long page can take.
        if (f->widths.size() < 100000) f->widths.emplace(text, w);
        return w;
    }
    void draw_text(litehtml::uint_ptr hdc, const litehtml::tchar_t* text, litehtml::uint_ptr hFont,
                   litehtml::web_color color, const litehtml::position& pos) override {
        auto* cr = reinterpret_cast<cairo_t*>(hdc);
        auto* f = reinterpret_cast<HtmlFont*>(hFont);
        if (!cr || !f || !text) return;
        // Saved before the clips are applied; the restore at the end is what removes them again.
        cairo_save(cr);
        applyClips(cr);
        setColor(cr, color);
        // A page names any family: its text is laid out with the system's whole font configuration.
        PangoContext* context = pango_font_map_create_context(ui::systemFontMap());
        // Brings the transformation and surface settings of the target into the context. The
        // page's own resolution and font options are set after it, so that they prevail and the
        // text is drawn as it was measured.
        pango_cairo_update_context(cr, context);
        PangoLayout* layout = pango_layout_new(context);
        // The layout holds a reference of its own, so the context lives as long as the layout
        // does.
        g_object_unref(context);
        pango_cairo_context_set_resolution(pango_layout_get_context(layout), 72.0);
        pango_cairo_context_set_font_options(pango_layout_get_context(layout),
                                             pango_cairo_context_get_font_options(htmlPangoContext()));
        // The context was altered after the layout was made from it, and Pango asks to be told so
        // that it drops anything computed from the old settings.
        pango_layout_context_changed(layout);
        pango_layout_set_font_description(layout, f->description);
        pango_layout_set_text(layout, text, -1);
        // Text is placed by its baseline, not its top. With a box bottom of 120 and a descent of 4
        // the baseline is 116; if the layout's own baseline lies 15.5 below its top, drawing
        // starts at 100.5. A fallback font with a taller ascent thus still lines up with the rest.
        double baseline = pos.bottom() - f->descent;
        double top = baseline - pango_layout_get_baseline(layout) / double(PANGO_SCALE);
        cairo_move_to(cr, pos.x, top);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
        int w = text_width(text, hFont);
        auto line = [&](double y) {
            cairo_rectangle(cr, pos.x, y, w, 1);
            cairo_fill(cr);
        };
        // The decorations are bit flags and may be combined. Each is a bar one pixel high: just
        // under the baseline, a third of the ascent above it, or at the full ascent. An ascent of
        // 15 puts the strike-through 5 above the baseline.
        if (f->decoration & litehtml::font_decoration_underline) line(baseline + 1);
        if (f->decoration & litehtml::font_decoration_linethrough) line(baseline - f->ascent / 3.0);
        if (f->decoration & litehtml::font_decoration_overline) line(baseline - f->ascent);
        cairo_restore(cr);
    }
    int pt_to_px(int pt) const override { return pt; }  // 72 dpi: a point is a pixel
    // The base of the em sizes in the master sheet: at 16, an h1 of 2em directly in the body is 32
    // pixels.
    int get_default_font_size() const override { return 16; }
    // Passes through familyFor like a family named by a page, and its "sans" leads to the system
    // font's family.
    const litehtml::tchar_t* get_default_font_name() const override { return "sans-serif"; }
    void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
        auto* cr = reinterpret_cast<cairo_t*>(hdc);
        if (!cr) return;
        cairo_save(cr);
        applyClips(cr);
        setColor(cr, marker.color);
        const auto& p = marker.pos;
        switch (marker.marker_type) {
            case litehtml::list_style_type_circle:
                cairo_set_line_width(cr, 1);
                // The radius is half a pixel short of the box because the stroke, one pixel wide,
                // straddles the path: a marker 6 wide gets a radius of 2.5 and its outer edge
                // lands at 3.
                cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, std::max(1.0, p.width / 2.0 - 0.5),
                          0, 2 * M_PI);
                cairo_stroke(cr);
                break;
            case litehtml::list_style_type_square:
                cairo_rectangle(cr, p.x, p.y, p.width, p.height);
                cairo_fill(cr);
                break;
            case litehtml::list_style_type_none:
                break;
            default:
                cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0, 0, 2 * M_PI);
                cairo_fill(cr);
                break;
        }
        cairo_restore(cr);
    }
    // Pictures are never fetched: they take no room and draw nothing.
    void load_image(const litehtml::tchar_t*, const litehtml::tchar_t*, bool) override {}
    void get_image_size(const litehtml::tchar_t*, const litehtml::tchar_t*, litehtml::size& sz) override {
        sz.width = 0;
        sz.height = 0;
    }
    void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
        auto* cr = reinterpret_cast<cairo_t*>(hdc);
        // A fully transparent background is skipped. Only the colour is painted, over the clip
        // box; background pictures are not drawn.
        if (!cr || bg.color.alpha == 0) return;
        cairo_save(cr);
        applyClips(cr);
        cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
        setColor(cr, bg.color);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    // Each visible side is a filled rectangle inside the box, so every style except none and
    // hidden comes out solid, the inset of an hr included. For a box from 0 to 100 and a right
    // border of 2, the bar starts at 98. Left and right are painted last and cover the corners.
    // Rounded corners are not drawn.
    void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& b, const litehtml::position& p,
                      bool) override {
        auto* cr = reinterpret_cast<cairo_t*>(hdc);
        if (!cr) return;
        auto visible = [](const litehtml::border& e) {
            return e.width > 0 && e.style != litehtml::border_style_none &&
                   e.style != litehtml::border_style_hidden;
        };
        cairo_save(cr);
        applyClips(cr);
        auto side = [&](const litehtml::border& e, double x, double y, double w, double h) {
            if (!visible(e)) return;
            setColor(cr, e.color);
            cairo_rectangle(cr, x, y, w, h);
            cairo_fill(cr);
        };
        side(b.top, p.x, p.y, p.width, b.top.width);
        side(b.bottom, p.x, p.bottom() - b.bottom.width, p.width, b.bottom.width);
        side(b.left, p.x, p.y, b.left.width, p.height);
        side(b.right, p.right() - b.right.width, p.y, b.right.width, p.height);
        cairo_restore(cr);
    }
    void set_caption(const litehtml::tchar_t*) override {}
    void set_base_url(const litehtml::tchar_t*) override {}
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
    // Only notes the address; nothing is opened here. An empty address leaves the note as it was,
    // so linkAt reports no link.
    void on_anchor_click(const litehtml::tchar_t* url, const litehtml::element::ptr&) override {
        if (url && *url) clicked = url;
    }
    void set_cursor(const litehtml::tchar_t*) override {}
    // The GLib functions return a new string that has to be freed with g_free. For other
    // transforms no string is made and the text stays as it came.
    void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
        gchar* out = nullptr;
        if (tt == litehtml::text_transform_uppercase)
            out = g_utf8_strup(text.c_str(), -1);
        else if (tt == litehtml::text_transform_lowercase)
            out = g_utf8_strdown(text.c_str(), -1);
        if (out) {
            text = out;
            g_free(out);
        }
    }
    // Linked style sheets are never fetched.
    void import_css(litehtml::tstring& text, const litehtml::tstring&, litehtml::tstring&) override {
        text.clear();
    }
    // Clips are kept as plain rectangles, without the corner radii. They take effect when a
    // drawing callback calls applyClips.
    void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override {
        clips.push_back(pos);
    }
    void del_clip() override {
        if (!clips.empty()) clips.pop_back();
    }
    // The height is a fixed figure, the same one get_media_features reports, so height queries do
    // not depend on how long the page turns out to be.
    void get_client_rect(litehtml::position& client) const override {
        client = litehtml::position(0, 0, viewportWidth, 10000);
    }
    // Null tells litehtml to make its own element for the tag.
    std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>&) override {
        return nullptr;
    }
    void get_media_features(litehtml::media_features& media) const override {
        media.type = litehtml::media_type_screen;
        media.width = media.device_width = viewportWidth;
        media.height = media.device_height = 10000;
        // Eight bits per colour component, no colour table and not monochrome: what a media query
        // sees of an ordinary colour screen. The resolution agrees with pt_to_px.
        media.color = 8;
        media.color_index = 0;
        media.monochrome = 0;
        media.resolution = 72;
    }
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
        language = "en";
        culture.clear();
    }
};

HtmlDocument::HtmlDocument() : impl_(std::make_unique<Impl>()) {}
HtmlDocument::~HtmlDocument() {
    impl_->document.reset();  // fonts go back to the container before it goes
}

const char* HtmlDocument::masterStyleSheet() {
    return kMasterCss;
}

// The old document goes first, handing its fonts back, before the new one is made. Nothing is laid
// out here: call layout() before asking for sizes, drawing or looking up links.
void HtmlDocument::load(const std::string& html) {
    impl_->document.reset();
    impl_->html = html;
    impl_->wordsBrokenAt.reset();
    impl_->document = litehtml::document::createFromUTF8(html.c_str(), impl_.get(), &impl_->context);
}

bool HtmlDocument::isLoaded() const {
    return impl_->document != nullptr;
}

// Returns the height of the page at this width, or 0 with no page loaded. A width below 1 is taken
// as 1. The document may be replaced by a freshly parsed one on the way, so pointers into it must
// not be kept across this call.
int HtmlDocument::layout(int width) {
    if (!impl_->document) return 0;
    impl_->viewportWidth = std::max(width, 1);
    impl_->render();
    return height();
}

int HtmlDocument::height() const {
    return impl_->document ? impl_->document->height() : 0;
}
int HtmlDocument::width() const {
    return impl_->document ? impl_->document->width() : 0;
}

// The clip is in the page's own coordinates, since the translation to x and y is applied to the
// surface and litehtml draws at the origin.
void HtmlDocument::draw(cairo_t* cr, double x, double y, const Rect& clip) const {
    if (!impl_->document) return;
    // Rounded outwards to whole pixels. For a clip starting at 10.6 and 20.5 wide, the box starts
    // at 10 and is 21 + 1 = 22 wide, reaching 32 and covering the true edge at 31.1. The extra
    // pixel makes up for what floor takes off the start.
    litehtml::position c(static_cast<int>(std::floor(clip.x())), static_cast<int>(std::floor(clip.y())),
                         static_cast<int>(std::ceil(clip.width())) + 1,
                         static_cast<int>(std::ceil(clip.height())) + 1);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    impl_->clips.clear();
    impl_->document->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &c);
    impl_->clips.clear();
    cairo_restore(cr);
}

// Plays a press and a release at the point and lets litehtml do the hit test: if an anchor is
// there, it calls on_anchor_click during the release. Without a page or a link the result is
// empty.
std::optional<std::string> HtmlDocument::linkAt(Point p) {
    if (!impl_->document) return std::nullopt;
    impl_->clicked.reset();
    litehtml::position::vector boxes;
    int x = static_cast<int>(std::floor(p.x)), y = static_cast<int>(std::floor(p.y));
    // The point is given twice, as page and as client coordinates, which are the same because the
    // page does not scroll within itself.
    impl_->document->on_lbutton_down(x, y, x, y, boxes);
    impl_->document->on_lbutton_up(x, y, x, y, boxes);
    // Takes the pointer off the page again, so the probe leaves no element in a hovered state. The
    // boxes to redraw are collected but not used.
    impl_->document->on_mouse_leave(boxes);
    return impl_->clicked;
}

HtmlView::HtmlView() : HtmlView(Rect{}) {}
HtmlView::HtmlView(const Rect& frame) : View(frame) {}
HtmlView::~HtmlView() = default;

void HtmlView::loadHTMLString(const std::string& html) {
    html_ = html;
    doc_ = std::make_unique<HtmlDocument>();
    doc_->load(html_);
    // No rounded width of a view is -1, so the call below lays out the new page even if the view's
    // size has not changed.
    laidOutWidth_ = -1;
    layoutForCurrentWidth();
    setNeedsDisplay();
    // Called last, so the handler can already read contentHeight() for the new page.
    if (loaded) loaded();
}

// Lays out only when the width, rounded to whole pixels, differs from the last one: going from
// 320.0 to 320.4 costs nothing. A change of height alone does not matter.
void HtmlView::layoutForCurrentWidth() {
    int w = static_cast<int>(std::lround(bounds().width()));
    if (!doc_ || w == laidOutWidth_) return;
    laidOutWidth_ = w;
    doc_->layout(w);
}

// Reports the last layout and starts none, so after a change of width it holds the old value until
// layoutForCurrentWidth() has run.
double HtmlView::contentHeight() const {
    return doc_ ? doc_->height() : 0;
}

double HtmlView::contentWidth() const {
    return doc_ ? doc_->width() : 0;
}

// Keeps the present width and asks for the height the page took at its last layout.
Size HtmlView::sizeThatFits() const {
    return {bounds().width(), contentHeight()};
}

void HtmlView::drawContent(cairo_t* cr) {
    if (!doc_) return;
    // Catches a change of width since the last layout, before anything is drawn from it.
    layoutForCurrentWidth();
    double x1, y1, x2, y2;
    // Read before the view's own clip is added: the area the surface still lets through, in the
    // view's coordinates, so litehtml can skip what lies outside it.
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    Rect clip{x1, y1, x2 - x1, y2 - y1};
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, bounds().width(), bounds().height());
    cairo_clip(cr);
    // Drawn at the origin, so view and page coordinates coincide; the touch handlers rely on this
    // when they pass their point to linkAt unchanged.
    doc_->draw(cr, 0, 0, clip);
    cairo_restore(cr);
}

void HtmlView::touchesBegan(Point p) {
    // Cleared first, so a touch that begins off any link cannot complete an earlier one.
    pressedLink_.reset();
    if (doc_) pressedLink_ = doc_->linkAt(p);
}

void HtmlView::touchesEnded(Point p) {
    if (!doc_ || !pressedLink_) return;
    // Looked up afresh at the point of release and compared by address, so two anchors with the
    // same address count as one link. A finger lifted elsewhere gives another address or none, and
    // nothing is followed.
    auto link = doc_->linkAt(p);
    // A tap that ends on the link it started on follows it.
    if (link == pressedLink_ && linkTapped) linkTapped(*link);
    pressedLink_.reset();
}

void HtmlView::describe(platform::ValueMap& out) const {
    View::describe(out);
    out["contentHeight"] = contentHeight();
}

}  // namespace ui
