#pragma once
// User defaults: small typed settings kept in an XML property list at
// Library/Preferences/<bundle id>.plist, written through to disk on every set (temp file, fsync,
// rename), so a crash right after a set loses nothing. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace platform {

// The preferences hold a few dozen small values; a file larger than this is not theirs and is kept
// aside unread (as "<name>.too-large"), so a start never reads, parses and writes back megabytes.
inline constexpr std::uint64_t kUserDefaultsMaxFileBytes = 4ull << 20;

class UserDefaults {
public:
    // The defaults of the running application (bundle identifier from the main bundle). When the
    // per-user root changes (tests), the next call opens the file under the new root.
    static UserDefaults& standard();

    // Defaults kept in a given file (tests, tools).
    explicit UserDefaults(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Registered defaults are answered when a key has no stored value; they are never written.
    void registerDefaults(const ValueMap& defaults);

    // The stored value, else the registered one, else null.
    Value objectForKey(const std::string& key) const;
    // True only when a value is stored (registered defaults do not count).
    bool hasStoredValue(const std::string& key) const;

    std::optional<std::string> stringForKey(const std::string& key) const;  // text, or a number's text
    std::int64_t integerForKey(const std::string& key) const;                // 0 when absent
    double doubleForKey(const std::string& key) const;                       // 0 when absent
    bool boolForKey(const std::string& key) const;                           // false when absent
    std::optional<Bytes> dataForKey(const std::string& key) const;
    std::optional<ValueArray> arrayForKey(const std::string& key) const;
    std::optional<ValueMap> dictionaryForKey(const std::string& key) const;

    // A null value removes the key. Every set is written to disk before it returns; true when it was.
    // A value that a property list cannot hold (a null inside an array or map), or that would make
    // the file larger than kUserDefaultsMaxFileBytes (which the next start would refuse, losing
    // every value), is logged and not stored: the file and the values stay as they were.
    bool setObject(const std::string& key, const Value& value);
    bool setString(const std::string& key, const std::string& value) { return setObject(key, Value(value)); }
    bool setInteger(const std::string& key, std::int64_t value) { return setObject(key, Value(value)); }
    bool setDouble(const std::string& key, double value) { return setObject(key, Value(value)); }
    bool setBool(const std::string& key, bool value) { return setObject(key, Value(value)); }
    bool removeObject(const std::string& key) { return setObject(key, Value()); }

    // Writes the stored values (every set already did); true on success.
    bool synchronize();
    // Re-reads the file (for values written by another process).
    void reload();

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    ValueMap stored_;
    ValueMap registered_;
    enum class WriteResult { Written, TooLarge, Failed };
    // Writes `values` as the file (`key`: the value being set, for the log).
    WriteResult writeLocked(const ValueMap& values, const std::string& key);
};

}  // namespace platform
