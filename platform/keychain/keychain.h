#pragma once
// Generic-password items by service and account, kept in one file under the per-user root that
// only its owner may read (0600). Every change is written to a temporary file, synced and renamed
// over the old one under a process lock and an advisory file lock, so a crash at any moment leaves
// the old or the new content, and two processes never lose each other's items.
//
// A file that cannot be read as a keychain is kept aside as "keychain.json.unreadable" (numbered,
// never overwritten) and a new, empty keychain started in its place; the log says so once.
//
// Results are the platform's status codes (0 success, negative failures) so callers can pass them
// on unchanged.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/folder.h"

namespace platform {

using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus errSecSuccess = 0;
inline constexpr KeychainStatus errSecParam = -50;
inline constexpr KeychainStatus errSecIO = -36;
inline constexpr KeychainStatus errSecDuplicateItem = -25299;
inline constexpr KeychainStatus errSecItemNotFound = -25300;
inline constexpr KeychainStatus errSecDecode = -26275;

// Accessibility classes, by their platform names.
inline constexpr const char* kSecAttrAccessibleAlways = "kSecAttrAccessibleAlways";
inline constexpr const char* kSecAttrAccessibleAlwaysThisDeviceOnly =
    "kSecAttrAccessibleAlwaysThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";

struct KeychainItem {
    std::string service;
    std::string account;
    std::string label;
    std::string accessible;
    std::optional<std::string> data;  // the secret's bytes; an item may lack them
};

// What to match: every field that is set must be equal.
struct KeychainQuery {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> accessible;
};

// No keychain of ours comes near this size (a few identifiers and a few values per pending crash
// report); a larger file is kept aside unread.
inline constexpr std::uint64_t kKeychainMaxFileBytes = 4ull << 20;

class Keychain {
  public:
    // The keychain of the running user: <root>/Keychains/keychain.json (the root is read afresh on
    // every call, so tests that change $DUDIR_HOME get their own).
    static Keychain& standard();

    explicit Keychain(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Adds an item; errSecDuplicateItem when one with the same service and account exists.
    KeychainStatus add(const KeychainItem& item);
    // The first matching item (attributes and data).
    KeychainStatus copyMatching(const KeychainQuery& query, KeychainItem* out);
    // Every matching item.
    KeychainStatus copyAllMatching(const KeychainQuery& query, std::vector<KeychainItem>* out);
    // Changes the data (and, when given, the accessibility) of every matching item.
    KeychainStatus update(const KeychainQuery& query, const std::optional<std::string>& data,
                          const std::optional<std::string>& accessible = std::nullopt);
    // Adds the item, or, when one with the same service and account exists, replaces its data and
    // accessibility: only if `updateExisting` is true or the existing item has no data (an item
    // with data is otherwise left as it is). One read-modify-write under the file's lock, so two
    // writers of one account never lose each other's value nor fail with errSecDuplicateItem.
    KeychainStatus addOrUpdate(const KeychainItem& item, bool updateExisting);
    // Deletes every matching item; errSecItemNotFound when none matched.
    KeychainStatus remove(const KeychainQuery& query);

    // How many times the file was written (tests count writes).
    std::uint64_t writeCount() const;

  private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::uint64_t writes_ = 0;

    struct Locked;
    bool unreadableLogged_ = false;

    // Reads the items from the keychain's folder (opened through no link); a file that cannot be
    // read as a keychain is kept aside (see the .cpp) and the keychain is empty. Called under the
    // exclusive file lock.
    KeychainStatus load(const Folder& folder, std::vector<KeychainItem>* items);
    static bool decode(const std::string& text, std::vector<KeychainItem>* items);
    // `suffix`: ".unreadable", or ".too-large" for a file larger than any keychain; `why` for the log.
    KeychainStatus setAsideUnreadable(const char* suffix = ".unreadable", const std::string& why = "");
    KeychainStatus save(const Folder& folder, const std::vector<KeychainItem>& items);
};

}  // namespace platform
