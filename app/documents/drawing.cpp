/*
 * Lays out and draws Pango text on a Cairo context, through one layout that every call reuses.
 * Drawing and measuring both go through prepare(), which sets font, wrap width, alignment and text
 * anew, so no call depends on the one before. Because they share that setup, a caller can measure
 * a height, choose a page break and then draw exactly that height.
 */
#include "app/documents/drawing.h"

namespace documents {

TextDrawer::TextDrawer(cairo_t* cr) : cr_(cr), layout_(pango_cairo_create_layout(cr)) {
    // Metrics independent of the device: what is measured is what is drawn, in points.
    PangoContext* context = pango_layout_get_context(layout_);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout_);
}

TextDrawer::~TextDrawer() {
    // Only the layout is released; the Cairo context remains the caller's to destroy.
    g_object_unref(layout_);
}

void TextDrawer::prepare(const std::string& text, const char* font, double width, Align align) {
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);
    // Pango counts in 1/PANGO_SCALE of a point, so the factor is undone when sizes are read back.
    // Width -1 turns wrapping off, which width() needs to get the length of the whole line.
    pango_layout_set_width(layout_, width > 0 ? static_cast<int>(width * PANGO_SCALE) : -1);
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout_, align == Align::Center  ? PANGO_ALIGN_CENTER
                                        : align == Align::Right ? PANGO_ALIGN_RIGHT
                                                                : PANGO_ALIGN_LEFT);
    pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));
}

// Leaves the context's source colour and current point changed.
double TextDrawer::draw(const std::string& text, const char* font, const RGB& colour, double x, double y,
                        double width, Align align) {
    prepare(text, font, width, align);
    cairo_set_source_rgb(cr_, colour.r, colour.g, colour.b);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout_);
    int w = 0, h = 0;
    pango_layout_get_size(layout_, &w, &h);
    return static_cast<double>(h) / PANGO_SCALE;
}

double TextDrawer::measure(const std::string& text, const char* font, double width) {
    prepare(text, font, width, Align::Left);
    int w = 0, h = 0;
    pango_layout_get_size(layout_, &w, &h);
    return static_cast<double>(h) / PANGO_SCALE;
}

double TextDrawer::width(const std::string& text, const char* font) {
    prepare(text, font, -1, Align::Left);
    int w = 0, h = 0;
    pango_layout_get_size(layout_, &w, &h);
    return static_cast<double>(w) / PANGO_SCALE;
}

}  // namespace documents
