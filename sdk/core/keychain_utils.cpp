/*
 * Stores, reads and deletes short strings as keychain items through one replaceable keychain
 * pointer. Each call that does the work first rejects absent arguments, then clears the caller's
 * error, builds an item or query and turns the keychain's status into a return value plus an
 * error. Only the argument is tested for presence, so an empty string passes on to the keychain.
 * Reading alone treats a missing item as an ordinary result.
 */
#include "sdk/core/keychain_utils.h"

#include <atomic>

namespace sdk {

using platform::Error;
using platform::Keychain;
using platform::KeychainItem;
using platform::KeychainQuery;
using platform::KeychainStatus;

namespace {

// Null selects the standard keychain. The pointer is not owned, so a replacement has to outlive
// its use here.
std::atomic<Keychain*> gTestKeychain{nullptr};

// The generic text is set first and replaced for the codes known here; the code itself is kept in
// the error unchanged, so callers can tell statuses apart by number.
Error keychainError(long code) {
    std::string text = "The keychain operation failed (" + std::to_string(code) + ").";
    if (code == kRVZKeychainMissingArgument) text = "A user name, service name or password is missing.";
    if (code == kRVZKeychainUnreadableItem) text = "The keychain item's data cannot be read.";
    if (code == platform::errSecItemNotFound) text = "The keychain item could not be found.";
    return Error(kRVZKeychainUtilsErrorDomain, code, text);
}

void clearError(Error* error) {
    if (error) *error = Error();
}

}  // namespace

// The pointer is loaded anew on each call, so a replacement takes effect from the next keychain
// access.
Keychain& RVZKeychainUtils::keychain() {
    if (Keychain* k = gTestKeychain.load()) return *k;
    return Keychain::standard();
}

void RVZKeychainUtils::setKeychainForTesting(Keychain* keychain) {
    gTestKeychain.store(keychain);
}

OptString RVZKeychainUtils::getPasswordForUsername(const OptString& user, const OptString& service,
                                                   Error* error) {
    if (!user || !service) {
        platform::setError(error, keychainError(kRVZKeychainMissingArgument));
        return std::nullopt;
    }
    clearError(error);
    KeychainQuery query{service, user, std::nullopt};
    // The first look-up passes no item and only asks whether a match exists. That makes it
    // possible to tell an absent item, which leaves the error empty, from one that fails once its
    // data is requested.
    KeychainStatus status = keychain().copyMatching(query, nullptr);
    if (status != platform::errSecSuccess) {
        if (status != platform::errSecItemNotFound) platform::setError(error, keychainError(status));
        return std::nullopt;
    }
    KeychainItem item;
    status = keychain().copyMatching(query, &item);
    if (status != platform::errSecSuccess) {
        // The item was found a moment ago, so "not found" now counts as unreadable: the caller
        // gets -1999 and not a silent empty result.
        platform::setError(
            error,
            keychainError(status == platform::errSecItemNotFound ? kRVZKeychainUnreadableItem : status));
        return std::nullopt;
    }
    // Success without data is also reported as -1999, so an empty return without an error means
    // only that nothing was found.
    if (!item.data) {
        platform::setError(error, keychainError(kRVZKeychainUnreadableItem));
        return std::nullopt;
    }
    return item.data;
}

bool RVZKeychainUtils::storeUsername(const OptString& user, const OptString& password,
                                     const OptString& service, bool updateExisting, Error* error) {
    return storeUsername(user, password, service, updateExisting, platform::kSecAttrAccessibleAlways, error);
}

bool RVZKeychainUtils::storeUsername(const OptString& user, const OptString& password,
                                     const OptString& service, bool updateExisting,
                                     const std::string& accessibility, Error* error) {
    if (!user || !password || !service) {
        platform::setError(error, keychainError(kRVZKeychainMissingArgument));
        return false;
    }
    clearError(error);
    // One step under the keychain file's lock: a separate look-up and add lets a concurrent store of
    // the same account slip in between, and the add then fails with a duplicate and loses the value.
    // Matched by service and account only, so an item kept under another accessibility class is
    // updated too (and takes the new class); an item without readable data is replaced.
    KeychainItem item;
    item.service = *service;
    item.label = *service;
    item.account = *user;
    item.data = *password;
    item.accessible = accessibility;
    // The flag travels with the item, so an existing entry is dealt with inside the same locked
    // step.
    KeychainStatus status = keychain().addOrUpdate(item, updateExisting);
    if (status != platform::errSecSuccess) {
        platform::setError(error, keychainError(status));
        return false;
    }
    return true;
}

bool RVZKeychainUtils::deleteItemForUsername(const OptString& user, const OptString& service, Error* error) {
    if (!user || !service) {
        platform::setError(error, keychainError(kRVZKeychainMissingArgument));
        return false;
    }
    clearError(error);
    // Unlike reading, deleting an item that is not there is a failure: every status but success
    // fills the error and returns false.
    KeychainStatus status = keychain().remove(KeychainQuery{service, user, std::nullopt});
    if (status != platform::errSecSuccess) {
        platform::setError(error, keychainError(status));
        return false;
    }
    return true;
}

bool RVZKeychainUtils::purgeItemsForServiceName(const OptString& service, Error* error) {
    if (!service) {
        platform::setError(error, keychainError(kRVZKeychainMissingArgument));
        return false;
    }
    clearError(error);
    // The query names no account, so it is not narrowed to one user of the service.
    KeychainStatus status = keychain().remove(KeychainQuery{service, std::nullopt, std::nullopt});
    if (status != platform::errSecSuccess) {
        platform::setError(error, keychainError(status));
        return false;
    }
    return true;
}

}  // namespace sdk
