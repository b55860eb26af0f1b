#pragma once
// Laying out and drawing text (Pango on Cairo), for labels and the titles of controls.
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/geometry.h"

namespace ui {

enum class TextAlignment { Left, Center, Right };

struct TextStyle {
    Font font;
    Color color = Color::black();
    TextAlignment alignment = TextAlignment::Left;
    // 1: one line; N > 1: at most N lines ("\n" breaks a line; long lines wrap at words);
    // 0: as many as needed. Text that does not fit ends in "…" (tail truncation).
    int numberOfLines = 1;
};

// The size the text takes in `font` within `maxSize` (a width of 0 or less: unlimited), the stand-in
// for measuring with line-fragment origin: `multiline` wraps at the width and honours "\n";
// otherwise one line (a "\n" then counts as a line break nonetheless).
Size measureText(const std::string& text, const Font& font, Size maxSize, bool multiline);

// The natural width of the widest line of the text (no wrapping).
double textWidth(const std::string& text, const Font& font);

// One line of text as an edited field lays it out (no wrapping, no "…"), measured by its own layout
// (Pango), so they agree with what is drawn: the x of the caret before the code point `index` (at
// the end for an index past it), and the caret place (a code-point index) nearest to `x`, both from
// the text's start.
double caretOffset(const std::string& text, const Font& font, std::size_t index);
std::size_t caretIndexAt(const std::string& text, const Font& font, double x);

// The font size to use so the widest line fits `width`: the font's own size when it fits,
// else smaller, but never below size × minimumScaleFactor (0: as small as needed, down to 1 pt).
double fittingFontSize(const std::string& text, const Font& font, double width, double minimumScaleFactor);

// Draws the text in `box`, aligned horizontally by the style and centred vertically in the box. It
// may draw beyond the box (the caller clips when it wants clipping).
void drawText(cairo_t* cr, const std::string& text, const TextStyle& style, const Rect& box);
// Where drawText() puts ink for this text in `box`, widened for antialiasing and for what drawing at
// another scale may move; empty for an empty or clear text. What changes when a text is replaced by
// another lies within the two texts' rectangles.
Rect textInkRect(const std::string& text, const TextStyle& style, const Rect& box);
// Draws the text from the top of `box` down (a long text whose height was measured elsewhere: laid
// out at another scale its height differs, and centring would move it by half the difference).
void drawTextFromTop(cairo_t* cr, const std::string& text, const TextStyle& style, const Rect& box);

// Drawing keeps the layouts of the texts it drew last (a frame mostly redraws texts that did not
// change), and of a text drawn again at the same scale and fraction of a pixel, a bitmap of it,
// composited where the frame repaints it (only where that leaves exactly the pixels drawing it
// would: a matrix that only scales and moves, a clip of whole pixels). Off: each text is laid out
// and drawn afresh, for comparing frames drawn with and without (what was kept stays for when it
// is on again). On by default; main thread only.
void setRemembersTextLayouts(bool remembers);
// On: all text is laid out with the system's whole font configuration, as without the map of the
// table's families (font.h), for comparing the two. Off by default; main thread only.
void setLaysOutWithSystemFontsOnly(bool systemOnly);
// Texts drawn from kept bitmaps so far (for tests).
std::uint64_t textsDrawnFromBitmaps();

// The height the laid-out text would take in `box` with the style (lines × line height).
double textBlockHeight(const std::string& text, const TextStyle& style, double width);

// The family Pango actually uses for the font's name ("Lato" for "IsbitPro-Light").
std::string resolvedFontFamily(const Font& font);
// How many characters of the text no installed font can show (drawn as boxes); 0 is good.
int unknownGlyphCount(const std::string& text, const Font& font);

}  // namespace ui
