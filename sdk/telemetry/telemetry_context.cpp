/*
 * Collects what is known about the device, the library and the application once, in the
 * constructor, and freezes it as tags_; contextDictionary then adds the current session and user
 * to a copy of those tags. The constructor loads the user through persistence_ or makes and saves
 * a new one, so user_ is set before other methods dereference it without a check. The generated
 * accessors and contextDictionary share mutex_, which guards the values that may change after
 * construction.
 */
#include "sdk/telemetry/telemetry_context.h"

#include <mutex>

#include "sdk/core/helper.h"

namespace sdk {

RVZTelemetryContext::RVZTelemetryContext(OptString appIdentifier, std::shared_ptr<RVZPersistence> persistence)
    : appIdentifier_(std::move(appIdentifier)), persistence_(std::move(persistence)) {
    device_.model = rvz_hardwareModel();
    device_.type = rvz_deviceFormFactor();
    device_.osVersion = rvz_osVersionAndBuild();
    device_.os = rvz_systemName();
    device_.deviceId = rvz_anonymousInstallId(false);
    device_.locale = rvz_localeIdentifier();
    device_.language = rvz_preferredLanguage();
    device_.screenResolution = rvz_screenResolutionString();
    device_.oemName = "Apple";
    internal_.sdkVersion = rvz_sdkVersionTag();
    application_.version = rvz_appVersionAndBuild();
    // A missing user, a missing persistence and an entry of another type all come back as null,
    // and each leads to a new user here.
    user_ = loadUser();
    if (!user_) {
        user_ = newUser();
        saveUser(user_);
    }
    // Built after the fields above are filled and not rebuilt later: setDeviceModel changes what
    // deviceModel returns but leaves tags_ as it was.
    tags_ = application_.serializeToDictionary();
    tags_.update(internal_.serializeToDictionary());
    tags_.update(device_.serializeToDictionary());
}

std::shared_ptr<RVZUser> RVZTelemetryContext::newUser() const {
    auto user = std::make_shared<RVZUser>();
    user->userId = rvz_anonymousInstallId(false);
    return user;
}

void RVZTelemetryContext::saveUser(const std::shared_ptr<RVZUser>& user) {
    // Without persistence this does nothing, so a new user then lives only as long as the context.
    if (persistence_ && user) persistence_->persistMetaData({{kRVZUserMetaData, user}});
}

std::shared_ptr<RVZUser> RVZTelemetryContext::loadUser() {
    if (!persistence_) return nullptr;
    RVZMetaData data = persistence_->metaData();
    auto it = data.find(kRVZUserMetaData);
    return it == data.end() ? nullptr : std::dynamic_pointer_cast<RVZUser>(it->second);
}

// The getter returns a copy, so nothing refers into the context once the lock is released. The
// setters change memory only; none of them calls saveUser.
#define RVZ_CONTEXT_ACCESSOR(getter, setter, field)              \
    OptString RVZTelemetryContext::getter() const {              \
        std::shared_lock<std::shared_mutex> lock(mutex_);        \
        return field;                                            \
    }                                                            \
    void RVZTelemetryContext::setter(const OptString& value) {   \
        std::unique_lock<std::shared_mutex> lock(mutex_);        \
        field = value;                                           \
    }

RVZ_CONTEXT_ACCESSOR(appIdentifier, setAppIdentifier, appIdentifier_)
RVZ_CONTEXT_ACCESSOR(screenResolution, setScreenResolution, device_.screenResolution)
RVZ_CONTEXT_ACCESSOR(appVersion, setAppVersion, application_.version)
RVZ_CONTEXT_ACCESSOR(anonymousUserId, setAnonymousUserId, user_->userId)
RVZ_CONTEXT_ACCESSOR(anonymousUserAquisitionDate, setAnonymousUserAquisitionDate, user_->anonUserAcquisitionDate)
RVZ_CONTEXT_ACCESSOR(sdkVersion, setSdkVersion, internal_.sdkVersion)
RVZ_CONTEXT_ACCESSOR(sessionId, setSessionId, session_.sessionId)
RVZ_CONTEXT_ACCESSOR(isFirstSession, setIsFirstSession, session_.isFirst)
RVZ_CONTEXT_ACCESSOR(isNewSession, setIsNewSession, session_.isNew)
RVZ_CONTEXT_ACCESSOR(osVersion, setOsVersion, device_.osVersion)
RVZ_CONTEXT_ACCESSOR(osName, setOsName, device_.os)
RVZ_CONTEXT_ACCESSOR(deviceModel, setDeviceModel, device_.model)
RVZ_CONTEXT_ACCESSOR(deviceOemName, setDeviceOemName, device_.oemName)
RVZ_CONTEXT_ACCESSOR(osLocale, setOsLocale, device_.locale)
RVZ_CONTEXT_ACCESSOR(osLanguage, setOsLanguage, device_.language)
RVZ_CONTEXT_ACCESSOR(deviceId, setDeviceId, device_.deviceId)
RVZ_CONTEXT_ACCESSOR(deviceType, setDeviceType, device_.type)
#undef RVZ_CONTEXT_ACCESSOR

RVZJson RVZTelemetryContext::contextDictionary() const {
    // Copied before the lock is taken, since tags_ is written only in the constructor; the session
    // and the user can change and need the lock.
    RVZJson dict = tags_;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    dict.update(session_.serializeToDictionary());
    dict.update(user_->serializeToDictionary());
    return dict;
}

}  // namespace sdk
