#pragma once
// The date formatter a connection may use to store dates as text. Always GMT and the "en_US"
// (here: "C") conventions, so stored texts do not depend on the machine's zone or locale.
//
// Patterns use the usual date-pattern letters: yyyy (or yy), MM / M, dd / d, HH / H, mm, ss, SSS
// (milliseconds), Z (the zone, always "+0000"), and 'quoted' literal text ('' is one quote).
// Any other character stands for itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace sqdb {

class SQDateFormatter {
  public:
    explicit SQDateFormatter(std::string format);

    const std::string& dateFormat() const { return format_; }
    // Seconds from GMT of the formatter's zone (always 0) and its locale name (always "en_US").
    int secondsFromGMT() const { return 0; }
    const char* localeIdentifier() const { return "en_US"; }

    std::string stringFromDate(platform::Date date) const;
    // None when the text does not match the pattern exactly.
    std::optional<platform::Date> dateFromString(std::string_view text) const;

  private:
    struct Field {
        char letter = 0;  // 0 for literal text
        int width = 0;
        std::string literal;
    };
    std::string format_;
    std::vector<Field> fields_;
};

}  // namespace sqdb
