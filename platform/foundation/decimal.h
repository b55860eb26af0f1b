#pragma once
// The one strict decimal reader for numbers that users type and that the catalogue holds:
// optional blanks, an optional sign, digits, an optional point with digits, an optional exponent,
// optional blanks. Never NaN, infinity or hex; never locale-dependent.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::optional<double> parseStrictDecimal(std::string_view text);

// A number written locale-free ("C"): shortest text that reads back to the same double.
std::string formatDecimal(double value);

}  // namespace platform
