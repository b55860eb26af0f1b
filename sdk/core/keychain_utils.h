#pragma once
// Short strings kept as generic-password items of the keychain, by service name and user name
// (account). Errors are in the domain "RVZKeychainUtilsErrorDomain": -2000 a required argument is
// missing, -1999 the item exists but its data cannot be read, any other code is the keychain's own
// status passed through.
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"

namespace sdk {

inline constexpr const char* kRVZKeychainUtilsErrorDomain = "RVZKeychainUtilsErrorDomain";
inline constexpr long kRVZKeychainMissingArgument = -2000;
inline constexpr long kRVZKeychainUnreadableItem = -1999;

using OptString = std::optional<std::string>;

class RVZKeychainUtils {
  public:
    // Not found is no error: nothing is returned and the error is left empty (cleared).
    static OptString getPasswordForUsername(const OptString& user, const OptString& service,
                                            platform::Error* error = nullptr);
    // Stores with the accessibility "always".
    static bool storeUsername(const OptString& user, const OptString& password, const OptString& service,
                              bool updateExisting, platform::Error* error = nullptr);
    static bool storeUsername(const OptString& user, const OptString& password, const OptString& service,
                              bool updateExisting, const std::string& accessibility,
                              platform::Error* error = nullptr);
    static bool deleteItemForUsername(const OptString& user, const OptString& service,
                                      platform::Error* error = nullptr);
    static bool purgeItemsForServiceName(const OptString& service, platform::Error* error = nullptr);

    // The keychain used (the per-user one unless replaced; tests).
    static platform::Keychain& keychain();
    static void setKeychainForTesting(platform::Keychain* keychain);
};

}  // namespace sdk
