/*
 * Routes log messages to one process-wide handler and turns compiler signatures into short names
 * for them. A message passes through logMessage, which copies the handler pointer under a lock and
 * calls it outside; the default handler then compares levels and builds the text only if the line
 * is to be written. The level is a separate atomic that logMessage does not consult, so a custom
 * handler has to filter for itself.
 */
#include "sdk/core/logger.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/foundation/log.h"

namespace sdk {

namespace {

// Relaxed access is enough because no other data is published through the level.
std::atomic<unsigned> gLevel{RVZSdkLogLevelWarning};

void defaultHandler(const RVZSdkMessage& message, unsigned level, const char*, const char* function,
                    unsigned line) {
    // Lower numbers are more severe: at level 2 a message of level 3 returns here, before its text
    // is built.
    if (!message || gLevel.load(std::memory_order_relaxed) < level) return;
    std::string text = message();
    platform::logLine("[DodaruVAR] " + std::string(function ? function : "") + "/" + std::to_string(line) +
                      " " + text);
}

struct HandlerSlot {
    std::mutex mutex;
    // A shared pointer to a const handler lets a logging call keep using the old one while another
    // thread installs a new one.
    std::shared_ptr<const RVZSdkLogHandler> handler =
        std::make_shared<const RVZSdkLogHandler>(defaultHandler);
};

HandlerSlot& slot() {
    // Lives for the whole process: network completions may still log while the process ends.
    static HandlerSlot* s = new HandlerSlot();
    return *s;
}

}  // namespace

unsigned RVZSdkLogger::currentLogLevel() {
    return gLevel.load(std::memory_order_relaxed);
}

void RVZSdkLogger::setCurrentLogLevel(unsigned level) {
    gLevel.store(level, std::memory_order_relaxed);
}

void RVZSdkLogger::setLogHandler(RVZSdkLogHandler handler) {
    // An empty function becomes a null pointer, which logMessage takes as logging switched off.
    auto next = handler ? std::make_shared<const RVZSdkLogHandler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().handler = std::move(next);
}

RVZSdkLogHandler RVZSdkLogger::defaultLogHandler() {
    return defaultHandler;
}

void RVZSdkLogger::logMessage(const RVZSdkMessage& message, unsigned level, const char* file,
                              const char* function, unsigned line) {
    std::shared_ptr<const RVZSdkLogHandler> handler;
    {
        // The lock covers only the copy. Held during the call, it would deadlock a handler that
        // itself logs or replaces the handler. A replaced handler may therefore still finish calls
        // already begun.
        std::lock_guard<std::mutex> lock(slot().mutex);
        handler = slot().handler;
    }
    if (handler && *handler) (*handler)(message, level, file, function, line);
}

namespace {

// The depth of <>, () and [] at each position is tracked so that separators inside template
// arguments and parameter lists are passed over. "operator" names are taken as they are.
bool endsWithOperator(std::string_view s, std::size_t end) {
    std::string_view word = "operator";
    if (end < word.size() || s.substr(end - word.size(), word.size()) != word) return false;
    // The character before must not belong to an identifier, so "myoperator" does not count.
    return end == word.size() || !(std::isalnum(static_cast<unsigned char>(s[end - word.size() - 1])) ||
                                   s[end - word.size() - 1] == '_');
}

// Depth rises before the character is tested and falls after it, so both brackets vanish with
// their contents: "Map<K, V<T>>" gives "Map". Operator names and parts starting with "<" stay
// whole, since there the bracket is part of the name.
std::string withoutTemplateArguments(std::string_view part) {
    if (part.rfind("operator", 0) == 0 || part.empty() || part[0] == '<') return std::string(part);
    std::string out;
    int depth = 0;
    for (char c : part) {
        if (c == '<') ++depth;
        if (depth == 0) out += c;
        if (c == '>' && depth > 0) --depth;
    }
    return out;
}

// Goes by spelling alone: a class whose name starts with a lowercase letter is taken for a
// namespace and dropped.
bool looksLikeNamespace(std::string_view part) {
    return part.empty() || part[0] == '{' || part[0] == '(' || std::islower(static_cast<unsigned char>(part[0]));
}

}  // namespace

std::string rvzReadableFunctionName(std::string_view pretty) {
    std::string s(pretty);
    // These spellings contain a "(" that the scan below would take for the start of the parameter
    // list, so they are rewritten with braces first.
    for (std::string_view clang : {"(anonymous namespace)", "(anonymous class)", "(anonymous struct)"}) {
        for (std::size_t at; (at = s.find(clang)) != std::string::npos;) s.replace(at, clang.size(), "{anonymous}");
    }
    if (auto with = s.find(" [with "); with != std::string::npos) s.erase(with);

    // The name ends where its parameter list begins: the first '(' outside template arguments that
    // does not belong to "operator()".
    std::size_t end = s.size();
    int angle = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // The "<" of "operator<" and the second one of "<<" open no template list; counting them
        // would hide the "(" that follows. Likewise the ">" of "->" closes none.
        if (c == '<' && !endsWithOperator(s, i) && !(i > 0 && s[i - 1] == '<')) ++angle;
        else if (c == '>' && angle > 0 && !(i > 0 && s[i - 1] == '-')) --angle;
        else if (c == '(' && angle == 0) {
            if (endsWithOperator(s, i) && s.compare(i, 2, "()") == 0) {
                ++i;
                continue;
            }
            // For a lambda written in a function, this is the enclosing function's parenthesis, so
            // the name stops at that function.
            end = i;
            break;
        }
    }
    std::string_view name(s.data(), end);

    // The return type ends at the last blank outside template arguments (before "operator", whose
    // own name may hold one).
    std::size_t stop = name.size();
    if (auto op = name.find("operator"); op != std::string_view::npos) stop = op;
    std::size_t start = 0;
    angle = 0;
    for (std::size_t i = 0; i < stop; ++i) {
        // In "void sdk::RVZSender::send" the only blank is at index 4, so the name starts at 5 and
        // later splits into "sdk", "RVZSender" and "send".
        if (name[i] == '<') ++angle;
        else if (name[i] == '>' && angle > 0) --angle;
        else if (name[i] == ' ' && angle == 0) start = i + 1;
    }
    name.remove_prefix(start);

    // The qualified name's parts; the function and, when it is one, its class.
    std::vector<std::string> parts;
    angle = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++angle;
        else if (name[i] == '>' && angle > 0) --angle;
        else if (angle == 0 && name.compare(i, 2, "::") == 0) {
            parts.push_back(withoutTemplateArguments(name.substr(from, i - from)));
            // The next part starts after both colons, and the extra increment keeps the second
            // colon from being examined again.
            from = i + 2;
            ++i;
        }
    }
    parts.push_back(withoutTemplateArguments(name.substr(from)));
    std::string out = parts.back();
    if (parts.size() >= 2 && !looksLikeNamespace(parts[parts.size() - 2])) out = parts[parts.size() - 2] + "::" + out;
    return out.empty() ? std::string(pretty) : out;
}

// The cache is keyed by the pointer, not the text, so the argument must be a string that stays in
// place unchanged, as __PRETTY_FUNCTION__ does. Entries are never erased and rehashing does not
// move them, so the returned pointer stays valid.
const char* rvzFunctionName(const char* pretty) {
    if (!pretty) return "";
    // Kept for the whole process: a line may be logged while the process ends.
    static std::mutex* mutex = new std::mutex;
    static auto* names = new std::unordered_map<const char*, std::string>;
    std::lock_guard<std::mutex> lock(*mutex);
    auto [it, added] = names->try_emplace(pretty);
    if (added) it->second = rvzReadableFunctionName(pretty);
    return it->second.c_str();
}

std::string rvzFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs its own copy, made beforehand.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        // On a formatting error the raw format string is returned, so the line is not lost.
        out = format;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        // 511 characters still fit the buffer with their terminator; from 512 on, the text is
        // formatted again at full size, with one extra byte for the terminator that is then
        // trimmed off.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(copy);
    return out;
}

}  // namespace sdk
