#pragma once
// Small drawing helpers the document generators share: colours and Pango text on a Cairo context.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>

namespace documents {

struct RGB {
    double r, g, b;
};
constexpr RGB rgb(double r, double g, double b) {
    return {r / 255, g / 255, b / 255};
}

enum class Align { Left, Center, Right };

// Draws wrapped text with a Pango font description ("Lato Bold 10"). Families missing a glyph (the
// sharp and flat signs) fall back through fontconfig to one that has it.
class TextDrawer {
  public:
    explicit TextDrawer(cairo_t* cr);
    ~TextDrawer();
    TextDrawer(const TextDrawer&) = delete;
    TextDrawer& operator=(const TextDrawer&) = delete;

    // Draws `text` with its top left at (x, y), wrapped to `width`; returns the height used.
    double draw(const std::string& text, const char* font, const RGB& colour, double x, double y,
                double width, Align align = Align::Left);
    // The height `text` would take wrapped to `width`, and its unwrapped width.
    double measure(const std::string& text, const char* font, double width);
    double width(const std::string& text, const char* font);

  private:
    void prepare(const std::string& text, const char* font, double width, Align align);

    cairo_t* cr_;
    PangoLayout* layout_;
};

}  // namespace documents
