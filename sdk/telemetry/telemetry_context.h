#pragma once
// RVZTelemetryContext: what the library knows about the application, the device, itself, the
// current usage session and the anonymous user, as the five context parts, and the tags every
// envelope carries. Application, library and device tags are fixed when the context is built;
// session and user values are read afresh for every envelope. The user is kept in the metadata
// file under "RVZUserMetaData", so "rv.user.id" stays the same across launches.
//
// Getters and setters may be called from any thread: reads share a lock, writes take it alone and
// are done when the setter returns (so a read after a write sees it).
#include <memory>
#include <shared_mutex>
#include <string>

#include "sdk/telemetry/contracts.h"
#include "sdk/telemetry/persistence.h"

namespace sdk {

inline constexpr const char* kRVZUserMetaData = "RVZUserMetaData";

class RVZTelemetryContext {
  public:
    RVZTelemetryContext(OptString appIdentifier, std::shared_ptr<RVZPersistence> persistence);

    std::shared_ptr<RVZUser> newUser() const;
    void saveUser(const std::shared_ptr<RVZUser>& user);
    std::shared_ptr<RVZUser> loadUser();

    const std::shared_ptr<RVZPersistence>& persistence() const { return persistence_; }

#define RVZ_CONTEXT_ACCESSOR(getter, setter) \
    OptString getter() const;                \
    void setter(const OptString& value);

    RVZ_CONTEXT_ACCESSOR(appIdentifier, setAppIdentifier)
    RVZ_CONTEXT_ACCESSOR(screenResolution, setScreenResolution)
    RVZ_CONTEXT_ACCESSOR(appVersion, setAppVersion)
    RVZ_CONTEXT_ACCESSOR(anonymousUserId, setAnonymousUserId)
    RVZ_CONTEXT_ACCESSOR(anonymousUserAquisitionDate, setAnonymousUserAquisitionDate)
    RVZ_CONTEXT_ACCESSOR(sdkVersion, setSdkVersion)
    RVZ_CONTEXT_ACCESSOR(sessionId, setSessionId)
    RVZ_CONTEXT_ACCESSOR(isFirstSession, setIsFirstSession)
    RVZ_CONTEXT_ACCESSOR(isNewSession, setIsNewSession)
    RVZ_CONTEXT_ACCESSOR(osVersion, setOsVersion)
    RVZ_CONTEXT_ACCESSOR(osName, setOsName)
    RVZ_CONTEXT_ACCESSOR(deviceModel, setDeviceModel)
    RVZ_CONTEXT_ACCESSOR(deviceOemName, setDeviceOemName)
    RVZ_CONTEXT_ACCESSOR(osLocale, setOsLocale)
    RVZ_CONTEXT_ACCESSOR(osLanguage, setOsLanguage)
    RVZ_CONTEXT_ACCESSOR(deviceId, setDeviceId)
    RVZ_CONTEXT_ACCESSOR(deviceType, setDeviceType)
#undef RVZ_CONTEXT_ACCESSOR

    // Application, library and device tags as they were at construction.
    const RVZJson& tags() const { return tags_; }
    // The tags, then the current session's and user's keys.
    RVZJson contextDictionary() const;

  private:
    mutable std::shared_mutex mutex_;
    OptString appIdentifier_;
    std::shared_ptr<RVZPersistence> persistence_;
    RVZApplication application_;
    RVZDevice device_;
    RVZSession session_;
    std::shared_ptr<RVZUser> user_;
    RVZInternal internal_;
    RVZJson tags_;
};

}  // namespace sdk
