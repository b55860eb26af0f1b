/*
 * Converts dates to text and back by a pattern that is parsed once. The constructor splits the
 * pattern into fields_, each either a run of one pattern letter with its width or a piece of
 * literal text. stringFromDate and dateFromString both walk that list in order, one appending text
 * and the other consuming it, and neither changes the formatter. Both work in GMT, through
 * gmtime_r and timegm.
 */
#include "sqdb/sq_date_formatter.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace sqdb {

namespace {
// A letter added here also needs a case in both switches below; without one, stringFromDate would
// print zeros for it and dateFromString would read its digits and drop them.
bool isPatternLetter(char c) {
    return c == 'y' || c == 'M' || c == 'd' || c == 'H' || c == 'm' || c == 's' || c == 'S' || c == 'Z';
}
}  // namespace

SQDateFormatter::SQDateFormatter(std::string format) : format_(std::move(format)) {
    const std::string& f = format_;
    // Neighbouring literals are merged into one field. The pattern yyyy-MM'T'HH gives y with width
    // 4, "-", M with width 2, "T" and H with width 2.
    auto addLiteral = [this](std::string_view text) {
        if (fields_.empty() || fields_.back().letter != 0) fields_.push_back(Field{});
        fields_.back().literal.append(text);
    };
    for (std::size_t i = 0; i < f.size();) {
        char c = f[i];
        if (c == '\'') {
            // A doubled quote outside quoted text is one quote character and does not open a
            // quoted section, so it must be tested before the search for a closing quote.
            if (i + 1 < f.size() && f[i + 1] == '\'') {
                addLiteral("'");
                i += 2;
                continue;
            }
            std::size_t j = i + 1;
            std::string text;
            while (j < f.size()) {
                if (f[j] == '\'') {
                    if (j + 1 < f.size() && f[j + 1] == '\'') {
                        text += '\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                text += f[j++];
            }
            addLiteral(text);
            // Steps over the closing quote. If the quote was never closed, the rest of the pattern
            // has become literal text and i lands one past the end, which also stops the loop.
            i = j + 1;
        } else if (isPatternLetter(c)) {
            std::size_t j = i;
            while (j < f.size() && f[j] == c) ++j;
            fields_.push_back(Field{c, static_cast<int>(j - i), {}});
            i = j;
        } else {
            addLiteral(std::string_view(&f[i], 1));
            ++i;
        }
    }
}

std::string SQDateFormatter::stringFromDate(platform::Date date) const {
    // Rounding down rather than toward zero keeps the fraction positive before 1970: -0.25 becomes
    // whole -1 and 750 milliseconds, that is 23:59:59.750 on 31 December 1969.
    double whole = std::floor(date.secondsSince1970);
    int millis = static_cast<int>(std::lround((date.secondsSince1970 - whole) * 1000.0));
    // Rounding can reach a full second: 1.9996 gives 1000 milliseconds, which is carried to second
    // 2 with 0 milliseconds, as SSS has room for three digits only.
    if (millis >= 1000) {
        whole += 1;
        millis -= 1000;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out;
    char buf[32];
    for (const Field& field : fields_) {
        int value = 0;
        int width = field.width;
        switch (field.letter) {
            case 0:
                out += field.literal;
                continue;
            case 'y':
                value = tm.tm_year + 1900;
                if (width == 2) value %= 100;
                break;
            case 'M':
                value = tm.tm_mon + 1;
                break;
            case 'd':
                value = tm.tm_mday;
                break;
            case 'H':
                value = tm.tm_hour;
                break;
            case 'm':
                value = tm.tm_min;
                break;
            case 's':
                value = tm.tm_sec;
                break;
            case 'S':
                value = millis;
                // Milliseconds are written with three digits whatever the number of S letters, and
                // dateFromString expects the same three.
                width = 3;
                break;
            case 'Z':
                out += "+0000";
                continue;
        }
        std::snprintf(buf, sizeof buf, "%0*d", width, value);
        out += buf;
    }
    return out;
}

std::optional<platform::Date> SQDateFormatter::dateFromString(std::string_view text) const {
    // Parts that the pattern lacks keep these defaults, 1 January 1970 at 00:00:00. With the
    // pattern HH:mm the text 08:30 therefore gives 30600 seconds.
    std::tm tm{};
    tm.tm_mday = 1;
    tm.tm_year = 70;
    int millis = 0;
    std::size_t pos = 0;
    for (const Field& field : fields_) {
        if (field.letter == 0) {
            // pos never passes the end of the text, so substr does not throw; a text that is too
            // short yields a shorter piece, which fails the comparison.
            if (text.substr(pos, field.literal.size()) != field.literal) return std::nullopt;
            pos += field.literal.size();
            continue;
        }
        if (field.letter == 'Z') {
            if (text.substr(pos, 1) == "Z") {
                pos += 1;
            } else if (text.substr(pos, 5) == "+0000" || text.substr(pos, 5) == "-0000") {
                pos += 5;
            } else {
                return std::nullopt;
            }
            continue;
        }
        // Fixed width for widths above 1 (and for years and milliseconds); 1 or 2 digits otherwise.
        int minDigits = field.width;
        int maxDigits = field.width;
        if (field.letter == 'S') minDigits = maxDigits = 3;
        if (field.letter == 'y' && field.width != 2) minDigits = 1, maxDigits = 9;
        if (field.width == 1 && field.letter != 'y') minDigits = 1, maxDigits = 2;
        int digits = 0;
        long value = 0;
        while (digits < maxDigits && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits < minDigits) return std::nullopt;
        switch (field.letter) {
            case 'y':
                // Two-digit years are read as 2000 to 2099, so 99 means 2099. A date in 1999
                // written with yy does not come back as the same year.
                tm.tm_year = static_cast<int>((field.width == 2 ? 2000 + value : value) - 1900);
                break;
            case 'M':
                if (value < 1 || value > 12) return std::nullopt;
                tm.tm_mon = static_cast<int>(value - 1);
                break;
            case 'd':
                if (value < 1 || value > 31) return std::nullopt;
                tm.tm_mday = static_cast<int>(value);
                break;
            case 'H':
                // Only an upper bound is needed here and for minutes and seconds, since a sign is
                // not accepted as a digit and the value cannot be negative.
                if (value > 23) return std::nullopt;
                tm.tm_hour = static_cast<int>(value);
                break;
            case 'm':
                if (value > 59) return std::nullopt;
                tm.tm_min = static_cast<int>(value);
                break;
            case 's':
                // Second 60 is let through for leap seconds; timegm then carries it over, so
                // 23:59:60 becomes 00:00:00 of the next day.
                if (value > 60) return std::nullopt;
                tm.tm_sec = static_cast<int>(value);
                break;
            case 'S':
                millis = static_cast<int>(value);
                break;
        }
    }
    // Text left over after the last field makes the whole parse fail, so a longer timestamp is not
    // silently cut to the pattern.
    if (pos != text.size()) return std::nullopt;
    std::time_t t = timegm(&tm);
    return platform::Date{static_cast<double>(t) + millis / 1000.0};
}

}  // namespace sqdb
