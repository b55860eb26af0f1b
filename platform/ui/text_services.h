#pragma once
// Texts for people: the localisation table, the "%@" formatter and the number formatter of the
// calibration readouts.
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace ui {

// The localised text for an English key (the key itself when the table has none).
std::string localized(const std::string& key);

// Replaces each "%@" of `format` with the next argument, and "%n$@" with argument n (1-based);
// "%%" becomes "%". Any other '%' is copied as it is. Arguments are inserted as plain text and never
// read as a format, so user text with '%' in it is safe. A missing argument inserts nothing.
std::string formatAt(const std::string& format, const std::vector<std::string>& args);
inline std::string formatAt(const std::string& format, std::initializer_list<std::string> args) {
    return formatAt(format, std::vector<std::string>(args));
}

// Numbers with a fixed count of significant digits (6 for the calibration: 440 -> "440.000",
// 415.3047 -> "415.305"), rounded half to even on the number's shortest decimal form, written with
// the locale's decimal separator and no grouping.
class NumberFormatter {
public:
    // The current locale (LC_ALL, else LC_NUMERIC, else LANG).
    explicit NumberFormatter(int significantDigits = 6);
    // A named locale ("de_DE.UTF-8", "en_US", "C").
    NumberFormatter(int significantDigits, const std::string& localeName);

    std::string format(double value) const;
    // The value with a fixed count of decimals (82.406, 1 -> "82.4"; "82,4" in a comma locale), as
    // printf's "%.*f" rounds it.
    std::string formatFixed(double value, int decimals) const;
    // Reads a number typed by a person: the strict decimal reader (platform::parseStrictDecimal:
    // blanks, sign, digits, one decimal point, digits, an optional exponent; the whole text or
    // nothing; never NaN, infinity or hex) where the locale's decimal separator and the point both
    // stand for the point. No grouping: in a comma locale "440.5" is 440.5, never 4405.
    std::optional<double> parse(const std::string& text) const;
    const std::string& decimalSeparator() const { return separator_; }

private:
    int digits_;
    std::string separator_;
};

// The decimal separator of a locale: the system's answer when the locale is installed, else a
// table by language ("de", "fr", "ru"... use ","). "C", "POSIX" and unknown names: ".".
std::string decimalSeparatorForLocale(const std::string& localeName);
// The locale name in effect for numbers: $LC_ALL, else $LC_NUMERIC, else $LANG, else "C".
std::string currentNumericLocaleName();

// Rounds the value to `digits` significant digits, half to even, on its shortest decimal form:
// the digits and the decimal exponent of the first digit (value = d.ddd × 10^exponent).
struct SignificantDigits {
    bool negative = false;
    std::string digits;  // exactly `digits` characters
    int exponent = 0;
};
std::optional<SignificantDigits> roundSignificant(double value, int digits);

}  // namespace ui
