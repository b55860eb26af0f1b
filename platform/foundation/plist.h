#pragma once
// Property lists (XML and binary) read and written with libplist.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

enum class PlistFormat { Xml, Binary };

// Arrays and dictionaries nested deeper than this are refused as malformed.
inline constexpr int kPlistMaxDepth = 512;

// A malformed document is an error (domain "Plist"), never a crash: so is one nested deeper than
// kPlistMaxDepth, and a binary one whose objects refer to themselves or, shared, would expand to
// far more objects than the document holds.
std::optional<Value> plistFromBytes(std::string_view bytes, Error* error = nullptr);
std::optional<Value> plistRead(const std::filesystem::path& path, Error* error = nullptr);
// Null values cannot be stored in a property list: they are an error.
std::optional<std::string> plistToBytes(const Value& value, PlistFormat format = PlistFormat::Xml,
                                        Error* error = nullptr);
// Written atomically (files.h).
bool plistWrite(const std::filesystem::path& path, const Value& value, PlistFormat format = PlistFormat::Xml,
                Error* error = nullptr);

}  // namespace platform
