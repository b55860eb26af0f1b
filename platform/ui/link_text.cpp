#include "platform/ui/link_text.h"

#include <glib.h>

#include <optional>

namespace ui {

namespace {

std::optional<unsigned char> hexByte(const std::string& s, std::size_t at) {
    if (at + 2 >= s.size() || s[at] != '%') return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int hi = digit(s[at + 1]), lo = digit(s[at + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<unsigned char>(hi * 16 + lo);
}

// The length of the UTF-8 sequence a lead byte starts (0: not a lead byte).
int sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// A decoded character fit to be shown as itself.
bool showable(gunichar c) {
    if (c == '\n') return true;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
    switch (g_unichar_type(c)) {
        case G_UNICODE_FORMAT:       // direction marks and overrides, zero-width characters
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_PRIVATE_USE:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::string readableLink(const std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    auto encode = [&](std::string& out, unsigned char b) {
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 15];
    };
    std::string out;
    out.reserve(url.size());
    std::size_t i = 0;
    while (i < url.size()) {
        const std::optional<unsigned char> lead = hexByte(url, i);
        if (!lead) {
            // A character written as it is: shown unless it is one that would mislead.
            const auto b = static_cast<unsigned char>(url[i]);
            const int length = sequenceLength(b);
            const bool whole = length > 0 && i + length <= url.size() &&
                               g_utf8_validate(url.data() + i, length, nullptr);
            if (whole && url[i] != '\n' && showable(g_utf8_get_char(url.data() + i))) {
                out.append(url, i, length);
                i += length;
            } else {
                encode(out, b);
                ++i;
            }
            continue;
        }
        // An encoded line break, as mail bodies and messages write them.
        if (*lead == '\r') {
            const std::optional<unsigned char> next = hexByte(url, i + 3);
            if (next && *next == '\n') {
                out += '\n';
                i += 6;
                continue;
            }
        }
        // One whole UTF-8 sequence of encoded bytes, decoded only when it is valid and fit to show.
        const int length = sequenceLength(*lead);
        std::string bytes(1, static_cast<char>(*lead));
        for (int k = 1; k < length; ++k) {
            const std::optional<unsigned char> b = hexByte(url, i + 3 * k);
            if (!b || (*b & 0xC0) != 0x80) break;
            bytes += static_cast<char>(*b);
        }
        if (length > 0 && static_cast<int>(bytes.size()) == length &&
            g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) &&
            showable(g_utf8_get_char(bytes.data()))) {
            out += bytes;
            i += 3 * bytes.size();
        } else {
            // Kept as written: the first encoded byte; the ones after it are looked at on their own.
            out.append(url, i, 3);
            i += 3;
        }
    }
    return out;
}

}  // namespace ui
