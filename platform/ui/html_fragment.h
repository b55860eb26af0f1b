#pragma once
// HTML written by others (release notes from a service), made fit to stand inside a page of ours.
// It is parsed as a browser would (gumbo, the parser litehtml uses) and written back as content
// only: nothing in it can reach the page around it or outgrow the room given to it.
// - Style sheets, linked sheets and everything that is no content go, with what they hold: style,
//   link, script, meta, base, title, template, frames, embedded objects, form fields, SVG and MathML.
//   Comments go too.
// - A style attribute keeps only what colours or emphasises its own text (color, background-color,
//   font-weight, font-style, text-decoration, text-align); a size, a position, a margin or a
//   display there could cover or blank the page's own lines. Event handlers go.
// - Elements unknown to HTML, elements nested more than kHtmlFragmentMaxDepth deep, "big" or
//   "small" inside a heading or another of them (each would enlarge the text again), and plaintext
//   and xmp (which would turn the page after them into text) give up their tags and keep their
//   content. A heading inside one of them becomes a div: a block still, the text's size unchanged.
// - What would make the parser's work grow without bound (nesting thousands deep, formatting
//   elements left open that it would copy around every later text) is not parsed.
// - At most `maxBytes` are written: a longer fragment is cut at a character between two elements
//   or inside a text, "…" marks the cut, and every element left open is closed.
#include <cstddef>
#include <string>
#include <string_view>

namespace ui {

inline constexpr std::size_t kHtmlFragmentMaxDepth = 48;

struct HtmlFragment {
    std::string html;  // well formed; never longer than asked
    bool cut = false;  // some of the content did not fit (the "…" shows where)
};

// The longest start of `text` of at most `bytes` bytes that ends between two UTF-8 characters.
std::size_t utf8Prefix(std::string_view text, std::size_t bytes);

// `text` as HTML text or attribute value: &, <, > and " as character references.
std::string htmlEscaped(std::string_view text);

// `html` as the content of a page's body, bounded by `maxBytes` (at least the "…" is always written
// for a cut fragment, so a bound under 3 bytes may be passed by that much).
HtmlFragment htmlContentFragment(std::string_view html, std::size_t maxBytes);

}  // namespace ui
