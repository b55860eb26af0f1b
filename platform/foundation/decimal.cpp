/*
 * Converts between text and double without regard to the locale. Reading checks the whole shape by
 * hand before std::from_chars computes the value, because from_chars alone would accept words such
 * as "inf" and "nan" and stop quietly before trailing text.
 */
#include "platform/foundation/decimal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

namespace platform {

std::optional<double> parseStrictDecimal(std::string_view text) {
    std::size_t i = 0, n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n && blank(text[i])) ++i;
    while (n > i && blank(text[n - 1])) --n;
    std::string_view s = text.substr(i, n - i);
    if (s.empty()) return std::nullopt;

    // Check the shape first: sign? digits* (. digits*)? ([eE] sign? digits+)?, with at least one digit
    // in the mantissa.
    std::size_t p = 0;
    bool negative = false;
    // The text is not empty here, so the first character exists.
    if (s[p] == '+' || s[p] == '-') negative = s[p++] == '-';
    std::size_t mantissaDigits = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++mantissaDigits;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++mantissaDigits;
    }
    // Accepts "5." and ".5" but not "." or "e5".
    if (mantissaDigits == 0) return std::nullopt;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        std::size_t expDigits = 0;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    // Anything left over rejects the text: "0x10" stops at the x, "1 2" at the inner blank.
    if (p != s.size()) return std::nullopt;

    std::string_view body = s;
    // from_chars takes no leading plus, so either sign is removed and a minus is applied to the
    // result.
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // A number too large for a double, such as "1e999", is refused rather than turned into
    // infinity.
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::string formatDecimal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // Plain digits for the numbers people read (no "1.7e+09"); shortest text that reads back exactly.
    double mag = std::fabs(value);
    // 1700000000 and 0.0001 are written in plain digits, while 1e16 becomes "1e+16". These bounds
    // also keep the fixed form well within the 64-byte buffer.
    bool plain = value == 0 || (mag >= 1e-4 && mag < 1e16);
    auto [ptr, ec] = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, ptr);
}

}  // namespace platform
