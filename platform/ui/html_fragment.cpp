// HTML written by others, made fit to stand inside a page of ours.
#include "platform/ui/html_fragment.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace ui {

namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // …
// At most this much of the given HTML is parsed for each byte that may be written: comments,
// dropped elements and attributes may take room in the source, but a fragment many times longer
// than what is shown is not parsed whole (a note of 31 MB for a row of a few kilobytes).
constexpr std::size_t kParsedPerWritten = 8;
constexpr std::size_t kParsedAtLeast = 64 * 1024;
// What of the given HTML nests deeper than this (counted from its tags) is not parsed.
constexpr int kSourceNestingLimit = 256;

enum class Keep { Element, ContentOnly, Nothing };

Keep keepOf(const GumboNode* node) {
    const GumboElement& e = node->v.element;
    if (node->type == GUMBO_NODE_TEMPLATE || e.tag_namespace != GUMBO_NAMESPACE_HTML) return Keep::Nothing;
    switch (e.tag) {
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_BASE:
        case GUMBO_TAG_LINK:
        case GUMBO_TAG_META:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_PARAM:
        case GUMBO_TAG_APPLET:
        case GUMBO_TAG_VIDEO:
        case GUMBO_TAG_AUDIO:
        case GUMBO_TAG_SOURCE:
        case GUMBO_TAG_TRACK:
        case GUMBO_TAG_CANVAS:
        case GUMBO_TAG_MATH:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_INPUT:
        case GUMBO_TAG_BUTTON:
        case GUMBO_TAG_SELECT:
        case GUMBO_TAG_DATALIST:
        case GUMBO_TAG_OPTGROUP:
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_TEXTAREA:
        case GUMBO_TAG_KEYGEN:
        case GUMBO_TAG_FRAME:
        case GUMBO_TAG_FRAMESET:
        case GUMBO_TAG_NOFRAMES:
        case GUMBO_TAG_NOEMBED:
        case GUMBO_TAG_ISINDEX:
        case GUMBO_TAG_BGSOUND:
        case GUMBO_TAG_BASEFONT:
        case GUMBO_TAG_NEXTID:
            return Keep::Nothing;
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_FORM:
        // The page after them would be read as text: the rest of it (plaintext), or up to their
        // end tag (xmp), where the text's own character references would show as written.
        case GUMBO_TAG_PLAINTEXT:
        case GUMBO_TAG_XMP:
        case GUMBO_TAG_UNKNOWN:
        case GUMBO_TAG_LAST:
            return Keep::ContentOnly;
        default:
            return Keep::Element;
    }
}

// Elements whose text size is relative to the text around them: inside one another each would
// enlarge it again (a heading in a heading doubles it, level after level).
bool sizesText(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_BIG:
        case GUMBO_TAG_SMALL:
            return true;
        default:
            return false;
    }
}

bool isVoid(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_AREA:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_COL:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_IMG:
        case GUMBO_TAG_IMAGE:
        case GUMBO_TAG_WBR:
        case GUMBO_TAG_SPACER:
        case GUMBO_TAG_MENUITEM:
            return true;
        default:
            return false;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// What a style attribute may keep: what colours or emphasises the element's own text.
std::string keptDeclarations(std::string_view style) {
    static const char* const kAllowed[] = {"color",      "background-color", "font-weight",
                                           "font-style", "text-decoration",  "text-align"};
    std::string out;
    while (!style.empty()) {
        const std::size_t end = std::min(style.find(';'), style.size());
        const std::string_view declaration = style.substr(0, end);
        style.remove_prefix(std::min(end + 1, style.size()));
        const std::size_t colon = declaration.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(trimmed(declaration.substr(0, colon)));
        const std::string_view value = trimmed(declaration.substr(colon + 1));
        if (value.empty() || value.find_first_of("\\{}<>/") != std::string_view::npos) continue;
        if (std::none_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return name == a; }))
            continue;
        if (!out.empty()) out += "; ";
        out += name + ": " + std::string(value);
    }
    return out;
}

// Attribute names a page can write back as they are.
bool plainName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
               c == '-' || c == '_' || c == ':';
    });
}

std::string startTag(const GumboElement& e, const char* name) {
    std::string tag = std::string("<") + name;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const std::string attrName = a->name ? a->name : "";
        if (!plainName(attrName) || attrName.rfind("on", 0) == 0) continue;
        std::string value = a->value ? a->value : "";
        if (attrName == "style") {
            value = keptDeclarations(value);
            if (value.empty()) continue;
        }
        tag += " " + attrName + "=\"" + htmlEscaped(value) + '"';
    }
    return tag + ">";
}

// The elements the parser keeps in its list of formatting elements while they are left open, and
// builds again around later content once something else has closed them ("<div><b></div>x" puts
// the x in a <b> of its own, a copy with the same attributes).
bool isFormatting(std::string_view name) {
    static const char* const kNames[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                         "nobr", "s", "small", "strike", "strong", "tt",   "u"};
    return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

// Where the parser's work on `html`, counted naively from its tags, would first pass what a note
// needs; the whole length when it never does:
// - the nesting passes `limit` (the work grows with its square: ten thousand open <div>s take the
//   parser seconds). Elements that close themselves or that the parser closes for the next of
//   their kind (a paragraph, a list item, a cell...) are not counted;
// - the copies of formatting elements left open pass kSourceCopiesLimit: each text and each start
//   tag may take a copy of every one of them (a few kilobytes of them, then short paragraphs, took
//   the parser to gigabytes). A copy is counted as its tag's bytes and kCopiedElementBytes more;
//   the parser keeps no more than three alike (same tag, same attributes), nor does the count.
constexpr std::size_t kSourceCopiesLimit = 4u << 20;
constexpr std::size_t kCopiedElementBytes = 64;
std::size_t whereParsingGrows(std::string_view html, int limit) {
    auto selfClosing = [](std::string_view name) {
        static const char* const kNames[] = {"area",  "base", "br",    "col",   "embed",  "hr",       "img",
                                             "input", "link", "meta",  "param", "source", "track",    "wbr",
                                             "p",     "li",   "dt",    "dd",    "option", "optgroup", "tr",
                                             "td",    "th",   "tbody", "thead", "tfoot",  "colgroup", "rb",
                                             "rt",    "rp",   "image"};
        return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
    };
    int depth = 0;
    struct Formatting {
        std::string name;
        std::string_view tag;  // as written, attributes and all
    };
    std::vector<Formatting> formatting;  // left open, the earliest first
    std::size_t copyCost = 0;            // of a copy of every one of them
    const auto costOf = [](const Formatting& f) { return f.tag.size() + kCopiedElementBytes; };
    std::size_t copies = 0;
    std::size_t textFrom = 0;  // where the text after the last tag begins
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (html.compare(at, 4, "<!--") == 0) {
            at = html.find("-->", at + 4);
            if (at == std::string_view::npos) break;
            textFrom = at + 3;
            continue;
        }
        const bool end = at + 1 < html.size() && html[at + 1] == '/';
        std::size_t n = at + (end ? 2 : 1), e = n;
        while (e < html.size() && std::isalnum(static_cast<unsigned char>(html[e]))) ++e;
        if (e == n) continue;
        // The text before this tag, and a start tag, may each be wrapped in copies.
        copies += ((at > textFrom ? 1 : 0) + (end ? 0 : 1)) * copyCost;
        if (copies > kSourceCopiesLimit) return at;
        const std::size_t close = html.find('>', e);
        textFrom = close == std::string_view::npos ? html.size() : close + 1;
        const std::string name = lower(html.substr(n, e - n));
        if (isFormatting(name)) {
            const std::string_view tag = html.substr(at, textFrom - at);
            if (!end) {
                if (std::count_if(formatting.begin(), formatting.end(),
                                  [&](const Formatting& f) { return f.tag == tag; }) >= 3) {
                    const auto earliest = std::find_if(formatting.begin(), formatting.end(),
                                                       [&](const Formatting& f) { return f.tag == tag; });
                    copyCost -= costOf(*earliest);
                    formatting.erase(earliest);
                }
                formatting.push_back({name, tag});
                copyCost += costOf(formatting.back());
            } else if (auto open = std::find_if(formatting.rbegin(), formatting.rend(),
                                                [&](const Formatting& f) { return f.name == name; });
                       open != formatting.rend()) {
                copyCost -= costOf(*open);
                formatting.erase(std::next(open).base());
            }
        }
        if (selfClosing(name)) continue;
        if (end) {
            depth = std::max(0, depth - 1);
        } else if (++depth > limit) {
            return at;
        }
    }
    return html.size();
}

struct GumboDeleter {
    void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

const GumboNode* bodyOf(const GumboNode* root) {
    if (!root || root->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboVector& children = root->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(children.data[i]);
        if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_BODY) return c;
    }
    return nullptr;
}

// Writes the content of `body` into `out` (emptied first) within `maxBytes`, keeping the room of
// the "…" when `reserve`; true when something did not fit (the "…" then marks where, and ends
// `out` when `reserve` was asked for without a cut).
bool writeContent(const GumboNode* body, std::size_t maxBytes, bool reserve, std::string& out) {
    out.clear();
    const std::size_t mark = reserve ? kEllipsis.size() : 0;
    // The walk keeps its own stack: a page nested thousands deep must not exhaust the thread's.
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;
        const char* openTag = nullptr;  // the element's name when its start tag was written
        bool sizing = false;            // it is an element that sizes its text (sizesText)
    };
    std::vector<Frame> stack{{body}};
    std::size_t closing = 0;  // what the end tags of the open elements will take
    int openDepth = 0;
    int openSizing = 0;  // open elements that size their text
    auto fits = [&](std::size_t more) { return out.size() + more + closing + mark <= maxBytes; };
    bool cut = false;
    while (!stack.empty() && !cut) {
        Frame& f = stack.back();
        const GumboVector& children = f.node->v.element.children;
        if (f.next >= children.length) {
            if (f.openTag) {
                out += "</";
                out += f.openTag;
                out += '>';
                closing -= std::char_traits<char>::length(f.openTag) + 3;
                --openDepth;
                if (f.sizing) --openSizing;
            }
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE: {
                const std::string text = htmlEscaped(child->v.text.text ? child->v.text.text : "");
                if (fits(text.size())) {
                    out += text;
                    break;
                }
                // As much as fits, cut between two characters and never inside an entity.
                std::size_t room = maxBytes - std::min(maxBytes, out.size() + closing + mark);
                std::size_t n = utf8Prefix(text, room);
                const std::size_t amp = text.rfind('&', n ? n - 1 : 0);
                if (amp != std::string::npos && text.find(';', amp) >= n) n = std::min(n, amp);
                out.append(text, 0, n);
                cut = true;
                break;
            }
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const Keep keep = keepOf(child);
                if (keep == Keep::Nothing) break;
                const GumboElement& e = child->v.element;
                // Only the outermost element that sizes its text keeps its tag; a heading inside it
                // stays a block of its own (a div), so its text still begins a line.
                const bool sizing = sizesText(e.tag);
                const bool inner = sizing && openSizing > 0;
                const bool block = inner && e.tag != GUMBO_TAG_BIG && e.tag != GUMBO_TAG_SMALL;
                if (keep == Keep::ContentOnly || openDepth >= static_cast<int>(kHtmlFragmentMaxDepth) ||
                    (inner && !block)) {
                    stack.push_back({child});
                    break;
                }
                const char* name = block ? "div" : gumbo_normalized_tagname(e.tag);
                const std::string tag = startTag(e, name);
                const bool empty = isVoid(e.tag);
                const std::size_t end = empty ? 0 : std::char_traits<char>::length(name) + 3;
                if (!fits(tag.size() + end)) {
                    cut = true;
                    break;
                }
                out += tag;
                if (empty) break;
                closing += end;
                ++openDepth;
                if (sizing && !block) ++openSizing;
                stack.push_back({child, 0, name, sizing && !block});
                break;
            }
            default:  // comments, CDATA, the document
                break;
        }
    }
    // Without its room the "…" is not written: the caller writes the whole again with it.
    if (!reserve && cut) return true;
    if (reserve) out += kEllipsis;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (!it->openTag) continue;
        out += "</";
        out += it->openTag;
        out += '>';
    }
    return cut;
}

}  // namespace

std::size_t utf8Prefix(std::string_view text, std::size_t bytes) {
    if (bytes >= text.size()) return text.size();
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return bytes;
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

HtmlFragment htmlContentFragment(std::string_view html, std::size_t maxBytes) {
    HtmlFragment result;
    const std::size_t parsedLimit = std::max(kParsedAtLeast, maxBytes * kParsedPerWritten);
    bool sourceCut = false;
    if (html.size() > parsedLimit) {
        html = html.substr(0, utf8Prefix(html, parsedLimit));
        sourceCut = true;
    }
    if (const std::size_t deep = whereParsingGrows(html, kSourceNestingLimit); deep < html.size()) {
        html = html.substr(0, deep);
        sourceCut = true;
    }
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // only the tree is wanted: no list of a hostile page's errors
    // gumbo reads up to the given length, NULs included; a copy gives it a terminated buffer.
    const std::string source(html);
    std::unique_ptr<GumboOutput, GumboDeleter> output(
        gumbo_parse_with_options(&options, source.c_str(), source.size()));
    const GumboNode* body = output ? bodyOf(output->root) : nullptr;
    if (!body) return result;

    bool cut = writeContent(body, maxBytes, sourceCut, result.html);
    // What does not fit whole is written again with the room for the "…" kept from the start.
    if (cut && !sourceCut) writeContent(body, maxBytes, true, result.html);
    result.cut = cut || sourceCut;
    return result;
}

}  // namespace ui
