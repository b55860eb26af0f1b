/*
 * Looks up user-visible text by its English wording and works out which language the user prefers.
 * The first lookup reads and parses the bundle's strings file into a process-wide table, and later
 * ones only search it. A single mutex guards both that table and the language forced by tests, so
 * either may be replaced while other threads are asking. The parser is a one-pass cursor over the
 * text that gives up at the first error, so a table is taken whole or not at all.
 */
#include "platform/foundation/localization.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"

namespace platform {

namespace {

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}
// An empty optional means "not loaded yet"; an empty map means loading was tried and gave nothing.
// Hold tableMutex() while using the reference.
std::optional<std::map<std::string, std::string>>& table() {
    static std::optional<std::map<std::string, std::string>> t;
    return t;
}
std::optional<std::string>& forcedLanguage() {
    static std::optional<std::string> l;
    return l;
}

// Appends one code point as UTF-8: the lead byte carries the top bits, each further byte six more.
// U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class StringsParser {
public:
    explicit StringsParser(std::string_view t) : t_(t) {}

    std::optional<std::map<std::string, std::string>> parse() {
        std::map<std::string, std::string> out;
        // A UTF-8 byte-order mark is allowed.
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        for (;;) {
            if (!skip()) return std::nullopt;
            // The end of the text is accepted only here, between entries; anywhere inside an entry
            // it is an error.
            if (p_ >= t_.size()) return out;
            std::string key, value;
            // The order of these calls is the grammar, and the first failure stops the rest. The
            // closing semicolon is required on the last entry too.
            if (!quoted(key) || !skip() || !expect('=') || !skip() || !quoted(value) || !skip() || !expect(';'))
                return std::nullopt;
            // A repeated key keeps its last value.
            out[key] = value;
        }
    }

private:
    // Moves past blanks and comments in any mixture. False only for a block comment that never
    // ends; reaching the end of the text is a success.
    bool skip() {
        for (;;) {
            while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
            if (t_.substr(p_, 2) == "//") {
                while (p_ < t_.size() && t_[p_] != '\n') ++p_;
            } else if (t_.substr(p_, 2) == "/*") {
                auto end = t_.find("*/", p_ + 2);
                if (end == std::string_view::npos) return false;
                p_ = end + 2;
            } else {
                return true;
            }
        }
    }
    bool expect(char c) {
        if (p_ < t_.size() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // On false, `out` may hold part of the text; parse() then drops the whole result.
    bool quoted(std::string& out) {
        if (!expect('"')) return false;
        while (p_ < t_.size()) {
            char c = t_[p_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= t_.size()) return false;
            char e = t_[p_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'U':
                case 'u': {
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (p_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[p_]))) return false;
                        char h = t_[p_++];
                        // Setting bit 0x20 lowers a letter, so 'E' and 'e' both give 14. "00e9"
                        // runs 0, 0, 14, then 14 * 16 + 9 = 233.
                        cp = cp * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                // Any other escaped character stands for itself, without the backslash.
                default: out += e; break;
            }
        }
        return false;
    }
    std::string_view t_;
    std::size_t p_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parseStringsFile(std::string_view text) {
    return StringsParser(text).parse();
}

std::string localized(const std::string& key) {
    // Held through the load as well, so threads arriving together read the file once. Nothing
    // called during the load may call localized(), which would lock the same mutex again.
    std::lock_guard<std::mutex> lock(tableMutex());
    auto& t = table();
    if (!t) {
        // Set before reading, so a missing or malformed file leaves an empty table and is not
        // tried again at each lookup.
        t.emplace();
        if (auto path = Bundle::main().pathForResource("Localizable", "strings", "en.lproj")) {
            if (auto text = readWholeFile(*path))
                if (auto parsed = parseStringsFile(*text)) t = std::move(parsed);
        }
    }
    auto it = t->find(key);
    return it == t->end() ? key : it->second;
}

void setLocalizationTableForTesting(std::optional<std::map<std::string, std::string>> t) {
    std::lock_guard<std::mutex> lock(tableMutex());
    table() = std::move(t);
}

std::string preferredLanguage() {
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        // The inner block releases the lock before the environment is read.
        if (forcedLanguage()) return *forcedLanguage();
    }
    // Cuts at the first separator: "pt_BR.UTF-8" gives "pt" and the list "de:en" gives "de".
    auto languageOf = [](std::string s) {
        auto cut = s.find_first_of("_.@:");
        if (cut != std::string::npos) s.resize(cut);
        return s;
    };
    if (const char* l = std::getenv("LANGUAGE"); l && *l) {
        std::string first = languageOf(l);
        // A value such as ":en" has an empty first entry and falls through to the locale
        // variables.
        if (!first.empty()) return first;
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* l = std::getenv(var); l && *l) {
            std::string lang = languageOf(l);
            // "C.UTF-8" is cut to "C" and names no language, so the next variable is tried.
            if (lang == "C" || lang == "POSIX" || lang.empty()) continue;
            return lang;
        }
    }
    return "en";
}

void setPreferredLanguageForTesting(std::optional<std::string> language) {
    std::lock_guard<std::mutex> lock(tableMutex());
    forcedLanguage() = std::move(language);
}

}  // namespace platform
