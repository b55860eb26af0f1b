#pragma once
// The localisation table: the key is the English text; a missing key answers the key itself.
// The table is "en.lproj/Localizable.strings" of the main bundle (the .strings format:
// "key" = "value"; with C-style escapes and comments).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string localized(const std::string& key);

// Parses a .strings file's text; nothing on a syntax error.
std::optional<std::map<std::string, std::string>> parseStringsFile(std::string_view text);

// Replaces the table (tests); an empty optional reloads it from the bundle on next use.
void setLocalizationTableForTesting(std::optional<std::map<std::string, std::string>> table);

// The user's first preferred language code ("en", "ru"...): $LANGUAGE's first entry, else $LANG's
// language, else "en". Can be forced for tests.
std::string preferredLanguage();
void setPreferredLanguageForTesting(std::optional<std::string> language);

}  // namespace platform
