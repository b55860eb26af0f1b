#pragma once
// The running executable's UUID: the first 16 bytes of its ELF build id (the linker's
// --build-id), the one identity every part of the system uses for this build.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

// None when the executable carries no build id.
std::optional<std::array<uint8_t, 16>> rccrash_executable_uuid();
// 32 lower-case hexadecimal digits, or "" when there is no build id.
std::string rccrash_executable_uuid_string();
