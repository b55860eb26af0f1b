#include "platform/ui/font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/ui/font_files.h"
#include "platform/ui/text.h"
#include "platform/ui/view.h"

namespace ui {
namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// "<description> [| <size>: <description>]...": the description to use below the first size,
// then from each size up. Sizes must rise.
std::optional<FontRegistry::Entry> parseEntry(const std::string& text) {
    FontRegistry::Entry entry;
    std::size_t pos = 0;
    while (true) {
        auto bar = text.find('|', pos);
        std::string part = trim(text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
        double from = 0;
        if (!entry.empty()) {
            auto colon = part.find(':');
            if (colon == std::string::npos) return std::nullopt;
            std::string number = trim(part.substr(0, colon));
            char* end = nullptr;
            from = std::strtod(number.c_str(), &end);
            if (number.empty() || *end != '\0' || !(from > entry.back().first)) return std::nullopt;
            part = trim(part.substr(colon + 1));
        }
        if (part.empty()) return std::nullopt;
        entry.emplace_back(from, part);
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    return entry;
}

std::optional<std::map<std::string, FontRegistry::Entry>> parseTable(const std::string& text) {
    std::map<std::string, FontRegistry::Entry> table;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        std::string name = trim(line.substr(0, eq));
        auto entry = parseEntry(line.substr(eq + 1));
        if (name.empty() || !entry) return std::nullopt;
        table[name] = std::move(*entry);
    }
    if (!table.count("System")) return std::nullopt;
    return table;
}

bool isSign(std::uint32_t c) {
    return c >= 0x266D && c <= 0x266F;
}  // flat, natural, sharp

// The byte ranges of the music signs in UTF-8 text.
std::vector<std::pair<unsigned, unsigned>> signRanges(const std::string& text) {
    std::vector<std::pair<unsigned, unsigned>> ranges;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 != 0xE2) continue;
        std::uint32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        if (!isSign(c)) continue;
        if (!ranges.empty() && ranges.back().second == i)
            ranges.back().second = static_cast<unsigned>(i + 3);
        else
            ranges.emplace_back(static_cast<unsigned>(i), static_cast<unsigned>(i + 3));
        i += 2;
    }
    return ranges;
}

// A Pango context at 72 dpi with metrics hinting off, so a layout is the same at every scale.
PangoContext* makeContext(PangoFontMap* map) {
    PangoContext* ctx = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(ctx, 72.0);
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(ctx, opts);
    cairo_font_options_destroy(opts);
    return ctx;
}

// One context for measuring and one for drawing (whose matrix follows the Cairo context it draws
// into) on a font map, with what the drawing context was given last.
struct Contexts {
    explicit Contexts(PangoFontMap* map) : measure(makeContext(map)), draw(makeContext(map)) {}
    ~Contexts() {
        g_object_unref(measure);
        g_object_unref(draw);
        cairo_font_options_destroy(surfaceOptions);
        cairo_font_options_destroy(contextOptions);
    }
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;
    PangoContext* measure;
    PangoContext* draw;
    bool applied = false;
    double matrix[4] = {};
    cairo_font_options_t* surfaceOptions = cairo_font_options_create();
    cairo_font_options_t* contextOptions = cairo_font_options_create();
};

std::string normalizedFamily(const char* family) {
    std::string out;
    for (const char* c = family; *c; ++c)
        if (*c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    return out;
}

// The families a font description asks for ("Lato" of "Lato Light"; a list "A,B" gives both).
std::vector<std::string> descriptionFamilies(const std::string& description) {
    std::vector<std::string> families;
    PangoFontDescription* d = pango_font_description_from_string(description.c_str());
    const char* list = pango_font_description_get_family(d);
    std::string all = list ? list : "";
    pango_font_description_free(d);
    std::size_t pos = 0;
    while (pos <= all.size()) {
        auto comma = all.find(',', pos);
        std::string family = trim(all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (!family.empty() && std::find(families.begin(), families.end(), family) == families.end())
            families.push_back(family);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return families;
}

// Text is laid out first on a font map of the table's families only (font_files.h), made when text
// is first laid out; a text that map cannot draw exactly as the system's configuration would (a
// character none of those faces has, or one the asked family lacks) is laid out on a map of the
// system's whole configuration, made only when first needed. When the table's families cannot be
// gathered so, everything is laid out on the system's map, as Pango does by default.
class FontMaps {
  public:
    static FontMaps& shared() {
        static FontMaps* maps = new FontMaps();
        return *maps;
    }
    // The contexts text is laid out with first.
    Contexts& first() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) make();
        return *first_;
    }
    // Whether a text may need the system's map after the first (the first is not it).
    bool firstIsPartial() {
        first();
        return partial_;
    }
    Contexts& system() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) make();
        if (!partial_) return *first_;
        if (!system_) system_ = std::make_unique<Contexts>(systemMapLocked());
        return *system_;
    }
    Contexts* systemIfMade() {
        std::lock_guard<std::mutex> lock(mutex_);
        return partial_ ? system_.get() : nullptr;
    }
    PangoFontMap* systemMap() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) make();  // the families' map first: after Pango's default map it cannot be made
        return systemMapLocked();
    }
    // The table changed, or comparing asks for the system's map alone: the next text takes the
    // first map afresh (the caller has forgotten every layout).
    void reconsider(bool systemOnly) {
        std::lock_guard<std::mutex> lock(mutex_);
        systemOnly_ = systemOnly;
        first_.reset();
    }

  private:
    // Where the places of the families' faces are kept between starts.
    static std::filesystem::path keepDir() {
        try {
            return std::filesystem::absolute(platform::cachesDir() / "Fonts");
        } catch (...) {
            return {};
        }
    }
    void make() {
        partial_ = false;
        std::vector<std::string> families = FontRegistry::shared().families();
        // Fontconfig's default configuration is loaded (in Pango's first font map) only when nothing
        // has made one yet: the one of our families is made the default before that.
        if (!systemOnly_ && !defaultLoaded_ && (!familiesMap_ || familiesMapHolds_ != families)) {
            if (familiesMap_) g_object_unref(familiesMap_);
            familiesMap_ = nullptr;
            familiesMapHolds_ = families;
            if (FcConfig* config = fontfiles::makeFamiliesConfig(families, keepDir())) {
                FcConfigSetCurrent(config);
                defaultIsOurs_ = true;
                familiesMap_ = pango_cairo_font_map_new();
                pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(familiesMap_), config);
                FcConfigDestroy(config);  // the font map and the default keep it
            }
        }
        if (!systemOnly_ && familiesMap_ && familiesMapHolds_ == families) {
            partial_ = true;
            first_ = std::make_unique<Contexts>(familiesMap_);
        } else {
            first_ = std::make_unique<Contexts>(systemMapLocked());
        }
    }
    PangoFontMap* systemMapLocked() {
        if (!systemMap_) {
            if (defaultIsOurs_) {
                // The default configuration is ours: load the system's as Pango's own map would.
                FcConfig* config = FcInitLoadConfigAndFonts();
                systemMap_ = pango_cairo_font_map_new();
                pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(systemMap_), config);
                FcConfigDestroy(config);
            } else {
                systemMap_ = pango_cairo_font_map_get_default();
                g_object_ref(systemMap_);
                defaultLoaded_ = true;
            }
        }
        return systemMap_;
    }

    std::mutex mutex_;
    bool systemOnly_ = false;
    bool partial_ = false;
    bool defaultLoaded_ = false;  // Pango's default map is made (on the system's configuration)
    bool defaultIsOurs_ = false;  // fontconfig's default configuration is one of ours
    std::vector<std::string> familiesMapHolds_;  // the families the map below was made for
    PangoFontMap* familiesMap_ = nullptr;        // null: none could be made for them
    PangoFontMap* systemMap_ = nullptr;
    std::unique_ptr<Contexts> first_;
    std::unique_ptr<Contexts> system_;
};

struct LayoutDeleter {
    void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// Keeps the first `lines` paragraphs of the text (all when lines is 0).
std::string firstParagraphs(const std::string& text, int lines, int* paragraphs) {
    int count = 1;
    std::size_t pos = 0;
    while (true) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        if (lines > 0 && count == lines) {
            *paragraphs = count;
            return text.substr(0, nl);
        }
        ++count;
        pos = nl + 1;
    }
    *paragraphs = count;
    return text;
}

LayoutPtr makeLayout(PangoContext* ctx, const std::string& text, const Font& font, double width, int numberOfLines,
                     TextAlignment alignment, bool ellipsize) {
    LayoutPtr layout(pango_layout_new(ctx));
    pango_layout_set_font_description(layout.get(), font.description());
    int paragraphs = 1;
    std::string shown = firstParagraphs(text, numberOfLines, &paragraphs);
    pango_layout_set_text(layout.get(), shown.c_str(), static_cast<int>(shown.size()));
    // The flat and sharp signs in the table's sign family, at the weight of the text around them.
    auto signs = signRanges(shown);
    if (!signs.empty()) {
        PangoAttrList* attrs = pango_attr_list_new();
        const std::string& signFamily = FontRegistry::shared().signsFamily();
        const PangoWeight weight = pango_font_description_get_weight(font.description());
        for (auto [start, end] : signs) {
            PangoAttribute* family = pango_attr_family_new(signFamily.c_str());
            family->start_index = start;
            family->end_index = end;
            pango_attr_list_insert(attrs, family);
            PangoAttribute* w = pango_attr_weight_new(weight);
            w->start_index = start;
            w->end_index = end;
            pango_attr_list_insert(attrs, w);
            // The sign family's tall line metrics must not push the lines apart or move the text
            // off its centre: the signs' own line height is small, so the letters decide it.
            PangoAttribute* height = pango_attr_line_height_new_absolute(
                static_cast<int>(std::lround(font.size() * 0.5 * PANGO_SCALE)));
            height->start_index = start;
            height->end_index = end;
            pango_attr_list_insert(attrs, height);
        }
        pango_layout_set_attributes(layout.get(), attrs);
        pango_attr_list_unref(attrs);
    }
    if (width > 0) pango_layout_set_width(layout.get(), static_cast<int>(std::lround(width * PANGO_SCALE)));
    if (numberOfLines == 1) {
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
        if (width > 0 && ellipsize) {
            pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
            pango_layout_set_height(layout.get(), -1);
        }
    } else {
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        if (numberOfLines > 1 && width > 0 && ellipsize) {
            pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
            int perParagraph = std::max(1, numberOfLines - (paragraphs - 1));
            pango_layout_set_height(layout.get(), -perParagraph);
        }
    }
    switch (alignment) {
        case TextAlignment::Left: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT); break;
        case TextAlignment::Center: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER); break;
        case TextAlignment::Right: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT); break;
    }
    return layout;
}

// Whether the layout, made on the map of the table's families, shows every character in the face
// asked for: the family of the text's font, and the signs' family for the flat, natural and sharp
// signs. Such a face is the one the system's configuration would give too (the family asked for
// comes before every other); a character drawn as a box or in another family (a fallback, which
// the system's configuration may well choose otherwise) is not.
bool drawsInTheFamiliesAskedFor(PangoLayout* layout, const Font& font) {
    if (pango_layout_get_unknown_glyphs_count(layout) > 0) return false;
    const std::string shown = pango_layout_get_text(layout);
    std::vector<std::string> textFamilies, signFamilies;
    for (const auto& f : descriptionFamilies(font.family())) textFamilies.push_back(normalizedFamily(f.c_str()));
    auto signs = signRanges(shown);
    if (!signs.empty())
        for (const auto& f : descriptionFamilies(FontRegistry::shared().signsFamily()))
            signFamilies.push_back(normalizedFamily(f.c_str()));
    bool same = true;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run || !run->item->analysis.font) continue;
        const unsigned offset = static_cast<unsigned>(run->item->offset);
        bool inSign = std::any_of(signs.begin(), signs.end(),
                                  [&](const auto& r) { return offset >= r.first && offset < r.second; });
        PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
        const char* family = pango_font_description_get_family(d);
        std::string got = normalizedFamily(family ? family : "");
        pango_font_description_free(d);
        const auto& wanted = inSign ? signFamilies : textFamilies;
        same = std::find(wanted.begin(), wanted.end(), got) != wanted.end();
    } while (same && pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return same;
}

// Gives the drawing context the Cairo context's matrix (without translation) and font options, as
// pango_cairo_update_context does, but only when they differ from what it was given last: Pango
// counts every update as a change, and every kept layout would be laid out again for nothing.
void updateDrawContext(cairo_t* cr, Contexts& contexts) {
    static cairo_font_options_t* probe = cairo_font_options_create();
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const double matrix[4] = {m.xx, m.yx, m.xy, m.yy};
    bool same = contexts.applied && std::memcmp(matrix, contexts.matrix, sizeof matrix) == 0;
    if (same) {
        cairo_surface_get_font_options(cairo_get_target(cr), probe);
        same = cairo_font_options_equal(probe, contexts.surfaceOptions);
    }
    if (same) {
        cairo_get_font_options(cr, probe);
        same = cairo_font_options_equal(probe, contexts.contextOptions);
    }
    if (same) return;
    pango_cairo_update_context(cr, contexts.draw);
    contexts.applied = true;
    std::memcpy(contexts.matrix, matrix, sizeof matrix);
    cairo_surface_get_font_options(cairo_get_target(cr), contexts.surfaceOptions);
    cairo_get_font_options(cr, contexts.contextOptions);
}

// Lays the text out on the first font map, or on the system's when that one cannot draw it as the
// system's configuration would. Measuring and drawing decide alike, so they agree. `cr`: the
// Cairo context drawn into (null: measuring), which the drawing contexts follow.
LayoutPtr layoutText(cairo_t* cr, const std::string& text, const Font& font, double width, int numberOfLines,
                     TextAlignment alignment, bool ellipsize) {
    FontMaps& maps = FontMaps::shared();
    Contexts& first = maps.first();
    LayoutPtr layout = makeLayout(cr ? first.draw : first.measure, text, font, width, numberOfLines, alignment, ellipsize);
    if (!maps.firstIsPartial() || drawsInTheFamiliesAskedFor(layout.get(), font)) return layout;
    Contexts& system = maps.system();
    if (cr) updateDrawContext(cr, system);
    return makeLayout(cr ? system.draw : system.measure, text, font, width, numberOfLines, alignment, ellipsize);
}

Size logicalSize(PangoLayout* layout) {
    PangoRectangle ink, logical;
    pango_layout_get_extents(layout, &ink, &logical);
    return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

// Appends the bytes of `v` to a cache key (every distinct value, a distinct key).
void appendBits(std::string& key, double v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    key.append(bytes, sizeof v);
}

// Measured sizes of laid-out text, by font, size, wrapping width and text. Every frame asks for the
// same few sizes (a button's title decides where it may draw), and laying text out is by far the
// dearest part of that; a size depends on nothing else but the font table, whose change forgets them.
class MeasureCache {
  public:
    static MeasureCache& shared() {
        static MeasureCache* cache = new MeasureCache();
        return *cache;
    }
    // The logical size of `text` laid out on the measuring context without ellipsis (`width` <= 0:
    // one line per paragraph, no wrapping).
    Size size(const std::string& text, const Font& font, double width) {
        std::string key = font.name();
        key.push_back('\0');
        appendBits(key, font.size());
        appendBits(key, width > 0 ? width : -1);
        key += text;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = sizes_.find(key);
            if (it != sizes_.end()) return it->second;
        }
        LayoutPtr layout = layoutText(nullptr, text, font, width > 0 ? width : -1, 0, TextAlignment::Left, false);
        Size s = logicalSize(layout.get());
        std::lock_guard<std::mutex> lock(mutex_);
        // Changing readouts bring new texts all the time: past a bound, start afresh.
        if (sizes_.size() >= kMaxEntries) sizes_.clear();
        sizes_.emplace(std::move(key), s);
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_.clear();
    }

  private:
    static constexpr std::size_t kMaxEntries = 2048;
    std::mutex mutex_;
    std::unordered_map<std::string, Size> sizes_;
};

// Laid-out text for drawing, by everything a layout is made from: font, size, box width, lines,
// alignment and text. A frame that repaints a label it did not change (the damage of a neighbour
// reaches it) draws the layout it drew last time; laying the text out again is what costs. A kept
// layout follows the drawing context: Pango lays it out afresh when the context's matrix or font
// options change, so it draws exactly what a new one would. Least recently drawn go first.
// Main thread only, like the drawing context.
class LayoutCache {
  public:
    static LayoutCache& shared() {
        static LayoutCache* cache = new LayoutCache();
        return *cache;
    }
    bool enabled = true;
    PangoLayout* layout(cairo_t* cr, const std::string& text, const TextStyle& style, double width) {
        key_.assign(style.font.name());
        key_.push_back('\0');
        appendBits(key_, style.font.size());
        appendBits(key_, width);
        appendBits(key_, static_cast<double>(style.numberOfLines));
        key_.push_back(static_cast<char>(style.alignment));
        key_ += text;
        auto it = index_.find(key_);
        if (it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return it->second->layout.get();
        }
        if (index_.size() >= kMaxEntries) {
            index_.erase(order_.back().key);
            order_.pop_back();
        }
        order_.push_front(
            {key_, layoutText(cr, text, style.font, width, style.numberOfLines, style.alignment, true)});
        index_.emplace(order_.front().key, order_.begin());
        return order_.front().layout.get();
    }
    void clear() {
        index_.clear();
        order_.clear();
    }
    // What the last layout() was asked for (font, size, width, lines, alignment, text).
    const std::string& lastKey() const { return key_; }

  private:
    static constexpr std::size_t kMaxEntries = 192;
    struct Entry {
        std::string key;
        LayoutPtr layout;
    };
    std::list<Entry> order_;  // most recently drawn first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::string key_;  // reused: no allocation for a key that fits what it held before
};

// Bitmaps of texts drawn again and again where only a strip of them is repainted: a needle that
// turns across a note name repaints the strips it crosses every frame, and rasterising the glyphs
// through a clip of many rectangles costs far more than copying those strips from a bitmap.
//
// A bitmap holds the text as it would be composited (colour times glyph coverage, premultiplied),
// rasterised with the frame's scale at the same fraction of a pixel, so that composited at a whole
// pixel offset it leaves exactly the pixels the text drawn directly would: a solid colour through a
// glyph mask and the bitmap made from it go through the same arithmetic. So it is used only where
// that holds: a matrix that only scales and moves, and a clip of whole device pixels. A text gets
// a bitmap the second time it is drawn in the same place within a pixel (readouts that change every
// result are drawn directly). Least recently drawn go first. Main thread only.
class TextBitmapCache {
  public:
    static TextBitmapCache& shared() {
        static TextBitmapCache* cache = new TextBitmapCache();
        return *cache;
    }

    // Draws the layout as pango_cairo_show_layout would at (x, y) in the current colour `color`;
    // false, having drawn nothing, where the caller must draw it directly.
    bool draw(cairo_t* cr, PangoLayout* layout, const std::string& layoutKey, const Color& color, double x,
              double y) {
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        if (m.xy != 0 || m.yx != 0 || !(m.xx > 0) || !(m.yy > 0)) return false;
        // Where the layout's origin falls in the device, split into whole pixels and a fraction.
        const double ox = m.xx * x + m.x0, oy = m.yy * y + m.y0;
        if (!std::isfinite(ox) || !std::isfinite(oy) || std::fabs(ox) > 1e6 || std::fabs(oy) > 1e6)
            return false;
        const double wx = std::floor(ox), wy = std::floor(oy);
        key_ = layoutKey;
        for (double v : {color.r, color.g, color.b, color.a, m.xx, m.yy, ox - wx, oy - wy})
            appendBits(key_, v);
        auto it = index_.find(key_);
        if (it == index_.end()) {
            // First sighting: remembered, drawn directly.
            if (index_.size() >= kMaxEntries) dropOldest();
            order_.push_front({key_, nullptr, 0, 0, false});
            index_.emplace(order_.front().key, order_.begin());
            return false;
        }
        order_.splice(order_.begin(), order_, it->second);
        Entry& e = *it->second;
        if (e.direct || !clipIsWholePixels(cr)) return false;
        if (!e.bitmap && !make(e, cr, layout, color, x, y, m, wx, wy)) {
            e.direct = true;
            return false;
        }
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, e.bitmap, wx + e.left, wy + e.top);
        cairo_paint(cr);
        cairo_restore(cr);
        ++drawn_;
        return true;
    }
    std::uint64_t drawn() const { return drawn_; }

    void clear() {
        while (!order_.empty()) dropOldest();
    }

  private:
    static constexpr std::size_t kMaxEntries = 64;
    static constexpr std::size_t kMaxBytes = 8u << 20;
    struct Entry {
        std::string key;
        cairo_surface_t* bitmap;
        int left, top;  // the bitmap's offset from the whole pixel of the layout's origin
        bool direct;    // no bitmap can be made (no ink, or too large): always drawn directly
    };

    // Whether every clip rectangle has whole-pixel edges in the device (the renderer's damage).
    static bool clipIsWholePixels(cairo_t* cr) {
        cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
        bool whole = list->status == CAIRO_STATUS_SUCCESS;
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        auto integral = [](double v) { return std::fabs(v - std::round(v)) < 1e-6; };
        for (int i = 0; whole && i < list->num_rectangles; ++i) {
            const cairo_rectangle_t& r = list->rectangles[i];
            double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
            cairo_user_to_device(cr, &x0, &y0);
            cairo_user_to_device(cr, &x1, &y1);
            whole = integral(x0) && integral(y0) && integral(x1) && integral(y1);
        }
        cairo_rectangle_list_destroy(list);
        return whole;
    }

    bool make(Entry& e, cairo_t* cr, PangoLayout* layout, const Color& color, double x, double y,
              const cairo_matrix_t& m, double wx, double wy) {
        PangoRectangle ink;
        pango_layout_get_extents(layout, &ink, nullptr);
        if (ink.width <= 0 || ink.height <= 0) return false;
        // The ink in device pixels from the whole pixel of the origin, with room for antialiasing.
        const double fx = m.xx * x + m.x0 - wx, fy = m.yy * y + m.y0 - wy;
        const int left = static_cast<int>(std::floor(fx + m.xx * ink.x / PANGO_SCALE)) - 2;
        const int top = static_cast<int>(std::floor(fy + m.yy * ink.y / PANGO_SCALE)) - 2;
        const int right = static_cast<int>(std::ceil(fx + m.xx * (ink.x + ink.width) / PANGO_SCALE)) + 2;
        const int bottom = static_cast<int>(std::ceil(fy + m.yy * (ink.y + ink.height) / PANGO_SCALE)) + 2;
        const int w = right - left, h = bottom - top;
        if (w <= 0 || h <= 0 || static_cast<double>(w) * h * 4 > kMaxBytes / 4) return false;
        cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        if (cairo_surface_status(bitmap) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(bitmap);
            return false;
        }
        cairo_t* c = cairo_create(bitmap);
        // The frame's matrix and font options, moved so the bitmap's corner is device pixel
        // (wx + left, wy + top): every glyph lands at the same fraction of a pixel.
        cairo_matrix_t moved = m;
        moved.x0 -= wx + left;
        moved.y0 -= wy + top;
        cairo_set_matrix(c, &moved);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_get_font_options(cr, options);
        cairo_set_font_options(c, options);
        cairo_font_options_destroy(options);
        cairo_set_source_rgba(c, color.r, color.g, color.b, color.a);
        cairo_move_to(c, x, y);
        pango_cairo_show_layout(c, layout);
        cairo_destroy(c);
        cairo_surface_flush(bitmap);
        e.bitmap = bitmap;
        e.left = left;
        e.top = top;
        bytes_ += static_cast<std::size_t>(cairo_image_surface_get_stride(bitmap)) * h;
        while (bytes_ > kMaxBytes && order_.size() > 1) dropOldest();
        return true;
    }

    void dropOldest() {
        Entry& e = order_.back();
        if (e.bitmap) {
            bytes_ -= static_cast<std::size_t>(cairo_image_surface_get_stride(e.bitmap)) *
                      cairo_image_surface_get_height(e.bitmap);
            cairo_surface_destroy(e.bitmap);
        }
        index_.erase(e.key);
        order_.pop_back();
    }

    std::list<Entry> order_;  // most recently drawn first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    std::uint64_t drawn_ = 0;
    std::string key_;
};

// Every size, layout and bitmap of text made so far, and where views draw: the fonts changed.
void forgetLaidOutText() {
    MeasureCache::shared().clear();
    LayoutCache::shared().clear();
    TextBitmapCache::shared().clear();
    View::forgetExtents();    // a button's reach follows its title's width
    setDisplayNeedsUpdate();  // every text on screen may look different
}

bool laysOutWithSystemFontsOnly = false;

}  // namespace

// ---- registry ----

const char* FontRegistry::builtInTable() {
    return "# Font names of the screens -> Pango font descriptions (sizes are given by the screens);\n"
           "# '| SIZE: description' switches to another weight from that size up.\n"
           "System = DejaVu Sans\n"
           "System-Bold = DejaVu Sans Bold\n"
           "Signs = Noto Sans Symbols\n"
           "IsbitPro-Thin = Lato | 30: Lato Light | 64: Lato Thin\n"
           "IsbitPro-Light = Lato | 20: Lato Light\n"
           "IsbitPro-Regular = Lato\n"
           "HN-thin = Lato | 24: Lato Light\n"
           "HN-light = Lato | 20: Lato Light\n"
           "HelveticaNeue-Thin = Lato | 24: Lato Light\n"
           "HelveticaNeue-Light = Lato | 20: Lato Light\n"
           "HelveticaNeue = Lato\n"
           "JuraBook = Jura\n";
}

FontRegistry& FontRegistry::shared() {
    static FontRegistry* registry = new FontRegistry();
    return *registry;
}

FontRegistry::FontRegistry() = default;

void FontRegistry::ensureLoaded() {
    if (loaded_) return;
    loaded_ = true;
    table_ = *parseTable(builtInTable());
    std::optional<std::filesystem::path> path;
    try {
        path = platform::Bundle::main().pathForResource("FontTable", "txt");
    } catch (...) {
        path.reset();
    }
    if (!path) return;
    std::optional<std::string> text = platform::readWholeFile(*path);
    if (!text) return;
    if (auto parsed = parseTable(*text))
        table_ = std::move(*parsed);
    else platform::logFormat("FontTable.txt is malformed; using the built-in font table");
}

bool FontRegistry::loadTable(const std::string& text) {
    auto parsed = parseTable(text);
    if (!parsed) return false;
    loaded_ = true;
    table_ = std::move(*parsed);
    for (auto& [key, desc] : descriptions_) pango_font_description_free(desc);
    descriptions_.clear();
    forgetLaidOutText();
    FontMaps::shared().reconsider(laysOutWithSystemFontsOnly);
    return true;
}

std::vector<std::string> FontRegistry::families() {
    ensureLoaded();
    std::vector<std::string> families;
    auto add = [&](const std::string& description) {
        for (auto& family : descriptionFamilies(description))
            if (std::find(families.begin(), families.end(), family) == families.end()) families.push_back(family);
    };
    for (const auto& [name, entry] : table_)
        for (const auto& [from, description] : entry) add(description);
    add(signsFamily());
    std::sort(families.begin(), families.end());
    return families;
}

const FontRegistry::Entry& FontRegistry::entryFor(const std::string& name) {
    ensureLoaded();
    auto it = table_.find(name);
    if (it == table_.end()) it = table_.find("System");
    return it->second;
}

const std::string& FontRegistry::familyFor(const std::string& name) {
    return entryFor(name).front().second;
}

const std::string& FontRegistry::familyFor(const std::string& name, double size) {
    const Entry& entry = entryFor(name);
    const std::string* chosen = &entry.front().second;
    for (const auto& [from, description] : entry)
        if (size >= from) chosen = &description;
    return *chosen;
}

const std::string& FontRegistry::signsFamily() {
    ensureLoaded();
    auto it = table_.find("Signs");
    static const std::string kFallback = "DejaVu Sans";
    return it == table_.end() ? kFallback : it->second.front().second;
}

const PangoFontDescription* FontRegistry::description(const std::string& name, double size) {
    auto key = std::make_pair(name, size);
    auto it = descriptions_.find(key);
    if (it != descriptions_.end()) return it->second;
    PangoFontDescription* desc = pango_font_description_from_string(familyFor(name, size).c_str());
    pango_font_description_set_absolute_size(desc, std::max(0.5, size) * PANGO_SCALE);
    descriptions_[key] = desc;
    return desc;
}

// ---- fonts ----

Font::Font(std::string name, double size) : name_(std::move(name)), size_(size) {}

const std::string& Font::family() const {
    return FontRegistry::shared().familyFor(name_, size_);
}

const PangoFontDescription* Font::description() const { return FontRegistry::shared().description(name_, size_); }

// ---- text ----

Size measureText(const std::string& text, const Font& font, Size maxSize, bool multiline) {
    double width = maxSize.width > 0 ? maxSize.width : -1;
    Size s = MeasureCache::shared().size(text, font, multiline ? width : -1);
    if (maxSize.width > 0) s.width = std::min(s.width, maxSize.width);
    if (maxSize.height > 0) s.height = std::min(s.height, maxSize.height);
    return s;
}

double textWidth(const std::string& text, const Font& font) {
    return MeasureCache::shared().size(text, font, -1).width;
}

double caretOffset(const std::string& text, const Font& font, std::size_t index) {
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return 0;
    const glong count = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
    const glong at = std::min<glong>(static_cast<glong>(index), count);
    const int byte = static_cast<int>(g_utf8_offset_to_pointer(text.data(), at) - text.data());
    LayoutPtr layout = layoutText(nullptr, text, font, -1, 0, TextAlignment::Left, false);
    PangoRectangle strong;
    pango_layout_get_cursor_pos(layout.get(), byte, &strong, nullptr);
    return static_cast<double>(strong.x) / PANGO_SCALE;
}

std::size_t caretIndexAt(const std::string& text, const Font& font, double x) {
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return 0;
    LayoutPtr layout = layoutText(nullptr, text, font, -1, 0, TextAlignment::Left, false);
    int byte = 0, trailing = 0;
    // The middle of the first line: a point left of the text is its start, right of it its end.
    pango_layout_xy_to_index(layout.get(), static_cast<int>(std::lround(x * PANGO_SCALE)),
                             static_cast<int>(std::lround(font.size() / 2 * PANGO_SCALE)), &byte, &trailing);
    const glong before = g_utf8_pointer_to_offset(text.data(), text.data() + byte);
    const glong count = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
    return static_cast<std::size_t>(std::min<glong>(before + trailing, count));
}

double fittingFontSize(const std::string& text, const Font& font, double width, double minimumScaleFactor) {
    double size = font.size();
    if (width <= 0 || text.empty()) return size;
    double w = textWidth(text, font);
    if (w <= width) return size;
    double minSize = minimumScaleFactor > 0 ? size * minimumScaleFactor : 1.0;
    double s = std::max(minSize, std::floor(size * width / w * 2) / 2);
    while (s > minSize && textWidth(text, font.withSize(s)) > width) s = std::max(minSize, s - 0.5);
    // Widths do not shrink in proportion to the size (glyphs snap to whole pixels): a size above the
    // proportional guess may fit as well, and the largest that fits is the one to use.
    while (s + 0.5 < size && textWidth(text, font.withSize(s + 0.5)) <= width) s += 0.5;
    return s;
}

double textBlockHeight(const std::string& text, const TextStyle& style, double width) {
    LayoutPtr layout =
        layoutText(nullptr, text, style.font, width, style.numberOfLines, style.alignment, true);
    return logicalSize(layout.get()).height;
}

namespace {

// Where a laid-out text's top-left corner goes in `box`: centred in its height unless `fromTop`;
// with no width to align in, aligned about the box's x.
Point layoutOrigin(PangoLayout* layout, const TextStyle& style, const Rect& box, bool fromTop) {
    const Size s = logicalSize(layout);
    double x = box.x();
    if (box.width() <= 0) {
        if (style.alignment == TextAlignment::Center) x -= s.width / 2;
        else if (style.alignment == TextAlignment::Right) x -= s.width;
    }
    return Point{x, fromTop ? box.y() : box.y() + (box.height() - s.height) / 2};
}

void drawLaidOutText(cairo_t* cr, const std::string& text, const TextStyle& style, const Rect& box, bool fromTop) {
    if (text.empty() || style.color.isClear()) return;
    FontMaps& maps = FontMaps::shared();
    updateDrawContext(cr, maps.first());
    // Kept layouts may be of the system's map too.
    if (Contexts* system = maps.systemIfMade()) updateDrawContext(cr, *system);
    LayoutPtr fresh;
    PangoLayout* layout;
    const bool remembering = LayoutCache::shared().enabled;
    if (remembering) {
        layout = LayoutCache::shared().layout(cr, text, style, box.width());
    } else {
        fresh = layoutText(cr, text, style.font, box.width(), style.numberOfLines, style.alignment, true);
        layout = fresh.get();
    }
    const Point at = layoutOrigin(layout, style, box, fromTop);
    const double x = at.x, y = at.y;
    if (remembering && TextBitmapCache::shared().draw(cr, layout, LayoutCache::shared().lastKey(), style.color, x, y))
        return;
    cairo_save(cr);
    cairo_set_source_rgba(cr, style.color.r, style.color.g, style.color.b, style.color.a);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

}  // namespace

void setLaysOutWithSystemFontsOnly(bool systemOnly) {
    if (systemOnly == laysOutWithSystemFontsOnly) return;
    laysOutWithSystemFontsOnly = systemOnly;
    forgetLaidOutText();
    FontMaps::shared().reconsider(systemOnly);
}

PangoFontMap* systemFontMap() { return FontMaps::shared().systemMap(); }

std::uint64_t textsDrawnFromBitmaps() { return TextBitmapCache::shared().drawn(); }

void setRemembersTextLayouts(bool remembers) {
    LayoutCache::shared().enabled = remembers;
}

Rect textInkRect(const std::string& text, const TextStyle& style, const Rect& box) {
    if (text.empty() || style.color.isClear()) return {};
    // Laid out as drawLaidOutText() lays it out, on the measuring context.
    LayoutPtr layout =
        layoutText(nullptr, text, style.font, box.width(), style.numberOfLines, style.alignment, true);
    const Point at = layoutOrigin(layout.get(), style, box, false);
    const double x = at.x, y = at.y;
    PangoRectangle ink;
    pango_layout_get_extents(layout.get(), &ink, nullptr);
    if (ink.width <= 0 || ink.height <= 0) return {};
    // Hinting on the drawing context and antialiasing reach a little beyond the measured outline.
    const double m = 2 + 0.1 * style.font.size();
    return Rect(x + static_cast<double>(ink.x) / PANGO_SCALE - m,
                y + static_cast<double>(ink.y) / PANGO_SCALE - m,
                static_cast<double>(ink.width) / PANGO_SCALE + 2 * m,
                static_cast<double>(ink.height) / PANGO_SCALE + 2 * m);
}

void drawText(cairo_t* cr, const std::string& text, const TextStyle& style, const Rect& box) {
    drawLaidOutText(cr, text, style, box, false);
}

void drawTextFromTop(cairo_t* cr, const std::string& text, const TextStyle& style, const Rect& box) {
    drawLaidOutText(cr, text, style, box, true);
}

std::string resolvedFontFamily(const Font& font) {
    PangoFont* pf = pango_context_load_font(FontMaps::shared().first().measure, font.description());
    if (!pf) return {};
    PangoFontDescription* d = pango_font_describe(pf);
    std::string family = pango_font_description_get_family(d) ? pango_font_description_get_family(d) : "";
    pango_font_description_free(d);
    g_object_unref(pf);
    return family;
}

int unknownGlyphCount(const std::string& text, const Font& font) {
    LayoutPtr layout = layoutText(nullptr, text, font, -1, 0, TextAlignment::Left, false);
    return pango_layout_get_unknown_glyphs_count(layout.get());
}

}  // namespace ui
