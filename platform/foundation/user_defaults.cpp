#include "platform/foundation/user_defaults.h"

#include <memory>

#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"

namespace platform {

namespace fs = std::filesystem;

UserDefaults& UserDefaults::standard() {
    static std::mutex m;
    static std::vector<std::unique_ptr<UserDefaults>> all;  // earlier ones stay valid for old references
    std::lock_guard<std::mutex> lock(m);
    fs::path file = preferencesDir() / (Bundle::main().bundleIdentifier() + ".plist");
    if (all.empty() || all.back()->file() != file) all.push_back(std::make_unique<UserDefaults>(file));
    return *all.back();
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
    reload();
}

void UserDefaults::reload() {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_.clear();
    Error error;
    // Never through a link, and never more than preferences ever hold.
    DataFile file = readDataFile(file_, kUserDefaultsMaxFileBytes, &error);
    if (file.state == DataFileState::Missing) return;
    const char* suffix = file.state == DataFileState::TooLarge ? ".too-large" : ".unreadable";
    if (file) {
        auto v = plistFromBytes(file.bytes, &error);
        if (v && v->isMap()) {
            stored_ = v->map();
            return;
        }
        if (v) error = Error("Plist", 4, "not a dictionary");
    }
    // Keep the unreadable file (or link, or folder) aside instead of overwriting it on the next
    // set; a copy kept earlier stays too (the next one is numbered).
    Error moveError;
    const std::string keptName = file_.filename().string() + suffix;
    auto aside = moveToFreeName(file_, keptName, &moveError);
    logFormat("User defaults %s could not be read (%s); kept as %s", file_.c_str(), error.text.c_str(),
              aside ? aside->c_str() : ("nothing: " + moveError.text).c_str());
    // Of the copies kept, the newest few stay: a file that is damaged at every start does not fill the disk.
    if (aside)
        for (const auto& dropped : dropOldestKeptAside(file_.parent_path(), keptName, kKeptAsideCopies))
            logFormat("User defaults: deleted %s, the oldest of more than %zu copies kept aside",
                      dropped.c_str(), kKeptAsideCopies);
}

void UserDefaults::registerDefaults(const ValueMap& defaults) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, v] : defaults) registered_[k] = v;
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = stored_.find(key); it != stored_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return Value();
}

bool UserDefaults::hasStoredValue(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_.count(key) > 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isText()) return v.text();
    if (v.isInteger() || v.isReal()) return v.asString();
    return std::nullopt;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    return objectForKey(key).asInteger();
}
double UserDefaults::doubleForKey(const std::string& key) const {
    return objectForKey(key).asDouble();
}
bool UserDefaults::boolForKey(const std::string& key) const {
    return objectForKey(key).asBool();
}

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isBlob()) return v.bytes();
    return std::nullopt;
}

std::optional<ValueArray> UserDefaults::arrayForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isArray()) return v.array();
    return std::nullopt;
}

std::optional<ValueMap> UserDefaults::dictionaryForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (v.isMap()) return v.map();
    return std::nullopt;
}

bool UserDefaults::setObject(const std::string& key, const Value& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A value a property list cannot hold would make every later write fail: it is refused, and the
    // stored values stay as they were.
    Error error;
    if (!value.isNull() && !plistToBytes(Value(ValueMap{{key, value}}), PlistFormat::Xml, &error)) {
        logFormat("User defaults: the value for %s cannot be kept in a property list (%s); not stored",
                  key.c_str(), error.text.c_str());
        return false;
    }
    ValueMap next = stored_;
    if (value.isNull())
        next.erase(key);
    else
        next[key] = value;
    // A value that would make the file larger than its reader takes is not kept, not even for this
    // run: every later write would carry it and be refused too. One that only could not be written
    // (a full disk, a read-only folder) is still answered for the rest of the run.
    const WriteResult written = writeLocked(next, key);
    if (written == WriteResult::TooLarge) return false;
    stored_ = std::move(next);
    return written == WriteResult::Written;
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeLocked(stored_, {}) == WriteResult::Written;
}

UserDefaults::WriteResult UserDefaults::writeLocked(const ValueMap& values, const std::string& key) {
    Error error;
    std::optional<std::string> bytes = plistToBytes(Value(values), PlistFormat::Xml, &error);
    if (!bytes) {
        logFormat("User defaults could not be saved to %s: %s", file_.c_str(), error.text.c_str());
        return WriteResult::Failed;
    }
    // The next start reads no more than this: a larger file would be kept aside unread, and every
    // value in it lost with it. Such a write is refused, and the file and the values stay as they were.
    if (bytes->size() > kUserDefaultsMaxFileBytes) {
        logFormat("User defaults: %s would make %s %zu bytes, more than the %llu it may hold; not stored",
                  key.empty() ? "the values" : ("the value for " + key).c_str(), file_.c_str(), bytes->size(),
                  static_cast<unsigned long long>(kUserDefaultsMaxFileBytes));
        return WriteResult::TooLarge;
    }
    if (!writeFileAtomically(file_, *bytes, &error)) {
        logFormat("User defaults could not be saved to %s: %s", file_.c_str(), error.text.c_str());
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

}  // namespace platform
