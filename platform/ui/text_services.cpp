/*
 * Builds the texts shown to people and reads back the numbers they type. formatAt fills
 * placeholders in a single pass over the format. A NumberFormatter settles its decimal separator
 * at construction, from a locale name, and uses it for both writing and reading. format gets
 * digits and an exponent from roundSignificant and only places the sign, separator and zeros,
 * while formatFixed leaves the rounding to printf.
 */
#include "platform/ui/text_services.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/foundation/decimal.h"
#include "platform/foundation/localization.h"

namespace ui {

std::string localized(const std::string& key) { return platform::localized(key); }

std::string formatAt(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        char n = format[i + 1];
        if (n == '@') {
            if (next < args.size()) out += args[next];
            // Counts on even when the argument is missing. Positional placeholders neither read
            // nor move this counter: with arguments a and b, "%2$@ %@" gives "b a".
            ++next;
            ++i;
        } else if (n == '%') {
            out += '%';
            ++i;
        } else if (n >= '1' && n <= '9') {
            // Positional "%n$@".
            std::size_t j = i + 1;
            std::size_t index = 0;
            // The bound on index prevents overflow: reading stops after at most four digits, so a
            // longer run ends on a digit instead of '$' and is copied as plain text.
            while (j < format.size() && format[j] >= '0' && format[j] <= '9' && index < 1000) {
                index = index * 10 + static_cast<std::size_t>(format[j] - '0');
                ++j;
            }
            if (j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
                if (index >= 1 && index <= args.size()) out += args[index - 1];
                i = j + 1;
            } else {
                // Only the '%' is copied and i stays on it, so the digits follow as ordinary
                // characters: "%5d" comes out unchanged.
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

std::string currentNumericLocaleName() {
    for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* v = std::getenv(var);
        // A variable set to an empty string counts as unset, and the next one is tried.
        if (v && *v) return v;
    }
    return "C";
}

std::string decimalSeparatorForLocale(const std::string& localeName) {
    if (localeName.empty() || localeName == "C" || localeName == "POSIX" || localeName.rfind("C.", 0) == 0)
        return ".";
    if (locale_t loc = newlocale(LC_NUMERIC_MASK, localeName.c_str(), static_cast<locale_t>(0))) {
        // The returned text belongs to the locale object, so it must be copied before freelocale.
        std::string sep = nl_langinfo_l(RADIXCHAR, loc);
        freelocale(loc);
        if (!sep.empty()) return sep;
    }
    // Not installed here: languages that write a decimal comma.
    static const std::set<std::string> comma = {"de", "fr", "ru", "es", "it", "nl", "pt", "sv", "da", "nb", "nn",
                                                "fi", "pl", "cs", "sk", "hu", "tr", "uk", "be", "bg", "ro", "hr",
                                                "sl", "sr", "el", "lt", "lv", "et", "id", "vi", "is", "ca", "gl"};
    std::string lang = localeName.substr(0, localeName.find_first_of("_.@"));
    // Swiss German and English-speaking regions of comma languages are left aside: their
    // installed locale, when present, answers above.
    if (comma.count(lang)) return ",";
    return ".";
}

// Rounds decimal digits, not the binary value: 2.675 at three digits is a tie and gives "268" with
// exponent 0, although the stored double lies slightly below 2.675.
std::optional<SignificantDigits> roundSignificant(double value, int digits) {
    if (!std::isfinite(value) || digits < 1 || digits > 17) return std::nullopt;
    SignificantDigits r;
    // Minus zero gets no sign.
    r.negative = std::signbit(value) && value != 0;
    double a = std::fabs(value);
    if (a == 0) {
        r.digits.assign(static_cast<std::size_t>(digits), '0');
        r.exponent = 0;
        return r;
    }
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // with a point whatever the locale: 415.3047 becomes "4.153047e+02".
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    int exponent = std::atoi(s.c_str() + e + 1);
    std::string d;
    for (char c : mant)
        if (c != '.') d += c;
    auto n = static_cast<std::size_t>(digits);
    if (d.size() <= n) {
        // 440 has the shortest digits "44", which six digits pad to "440000".
        d.append(n - d.size(), '0');
    } else {
        bool up;
        char first = d[n];
        bool restZero = d.find_first_not_of('0', n + 1) == std::string::npos;
        if (first > '5') up = true;
        else if (first < '5') up = false;
        else if (!restZero) up = true;
        else up = ((d[n - 1] - '0') % 2) == 1;  // a tie: to the even digit
        d.resize(n);
        if (up) {
            int i = static_cast<int>(n) - 1;
            while (i >= 0 && d[static_cast<std::size_t>(i)] == '9') d[static_cast<std::size_t>(i--)] = '0';
            if (i >= 0) {
                ++d[static_cast<std::size_t>(i)];
            } else {
                // Every kept digit was a nine and is now zero. 999.9996 at six digits goes from
                // "999999" to "000000", then "100000" with the exponent raised from 2 to 3.
                d.insert(d.begin(), '1');
                d.resize(n);
                ++exponent;
            }
        }
    }
    r.digits = d;
    r.exponent = exponent;
    return r;
}

// The environment is read here once; later changes to it do not reach this formatter.
NumberFormatter::NumberFormatter(int significantDigits) : NumberFormatter(significantDigits, currentNumericLocaleName()) {}

NumberFormatter::NumberFormatter(int significantDigits, const std::string& localeName)
    : digits_(significantDigits), separator_(decimalSeparatorForLocale(localeName)) {}

std::string NumberFormatter::format(double value) const {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+∞" : "-∞";
    auto r = roundSignificant(value, digits_);
    // Reached when the digit count is outside 1 to 17, as NaN and infinity have already returned.
    if (!r) return "NaN";
    std::string out = r->negative ? "-" : "";
    int intDigits = r->exponent + 1;
    const std::string& d = r->digits;
    if (intDigits <= 0) {
        // Zeros fill the gap after the separator: 0.00123 at three digits has exponent -3, so two
        // zeros precede "123".
        out += "0" + separator_ + std::string(static_cast<std::size_t>(-intDigits), '0') + d;
    } else if (static_cast<std::size_t>(intDigits) >= d.size()) {
        // No separator is written when the digits end at or before the units: 1234567 at six
        // digits gives "1234570".
        out += d + std::string(static_cast<std::size_t>(intDigits) - d.size(), '0');
    } else {
        out += d.substr(0, static_cast<std::size_t>(intDigits)) + separator_ + d.substr(static_cast<std::size_t>(intDigits));
    }
    return out;
}

std::string NumberFormatter::formatFixed(double value, int decimals) const {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+∞" : "-∞";
    // LC_NUMERIC stays "C" in this process: printf writes a point, which becomes the locale's.
    char buf[512];
    // The largest double has 309 digits before the point, so with a sign, the point and 17
    // decimals it still fits the buffer.
    std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 17), value);
    std::string out(buf);
    if (separator_ != ".")
        if (auto dot = out.find('.'); dot != std::string::npos) out.replace(dot, 1, separator_);
    return out;
}

std::optional<double> NumberFormatter::parse(const std::string& text) const {
    // The locale's separator reads as the point; the point itself reads too, in every locale (a
    // person with a comma locale types either). What is left is read by the one strict reader.
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Compared as a whole string because a separator may take several bytes. With a comma,
        // "82,4" becomes "82.4", while "1.234,5" becomes "1.234.5": points are never dropped as
        // grouping.
        if (separator_ != "." && !separator_.empty() && text.compare(i, separator_.size(), separator_) == 0) {
            plain += '.';
            i += separator_.size();
        } else {
            plain += text[i++];
        }
    }
    return platform::parseStrictDecimal(plain);
}

}  // namespace ui
