#pragma once
// JSON to and from Value (nlohmann-json underneath). Dates and blobs have no JSON form:
// dates are written as seconds, blobs as base64 text.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

// A malformed text is an error (domain "JSON"), never a crash.
std::optional<Value> jsonParse(std::string_view text, Error* error = nullptr);
// Compact unless `pretty`. Keys in sorted order.
std::string jsonWrite(const Value& value, bool pretty = false);

}  // namespace platform
