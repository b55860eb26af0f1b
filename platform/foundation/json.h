#pragma once
// JSON to and from Value (nlohmann-json underneath). Dates and blobs have no JSON form:
// dates are written as seconds, blobs as base64 text.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

// Arrays and objects nested deeper than this are refused as malformed.
inline constexpr int kJsonMaxDepth = 512;

// A malformed text is an error (domain "JSON", code 3840), never a crash; so is a text nested
// deeper than kJsonMaxDepth.
std::optional<Value> jsonParse(std::string_view text, Error* error = nullptr);
// Compact unless `pretty`. Keys in sorted order.
std::string jsonWrite(const Value& value, bool pretty = false);

}  // namespace platform
