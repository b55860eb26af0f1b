#pragma once
// Property lists (XML and binary) read and written with libplist.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

enum class PlistFormat { Xml, Binary };

std::optional<Value> plistFromBytes(std::string_view bytes, Error* error = nullptr);
std::optional<Value> plistRead(const std::filesystem::path& path, Error* error = nullptr);
// Null values cannot be stored in a property list: they are an error.
std::optional<std::string> plistToBytes(const Value& value, PlistFormat format = PlistFormat::Xml,
                                        Error* error = nullptr);
// Written atomically (files.h).
bool plistWrite(const std::filesystem::path& path, const Value& value, PlistFormat format = PlistFormat::Xml,
                Error* error = nullptr);

}  // namespace platform
