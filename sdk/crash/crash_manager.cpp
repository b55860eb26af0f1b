#include "sdk/crash/crash_manager.h"

#include "platform/foundation/user_defaults.h"

namespace sdk {

RVZCrashManager::RVZCrashManager(OptString appIdentifier, long appEnvironment,
                                 std::shared_ptr<RVZRedodoVizClient> client)
    : RVZSdkBaseManager(std::move(appIdentifier), appEnvironment), client_(std::move(client)) {
    auto& defaults = platform::UserDefaults::standard();
    if (defaults.hasStoredValue(kRVZCrashManagerStatus)) {
        status_ = static_cast<unsigned>(defaults.integerForKey(kRVZCrashManagerStatus));
    }
}

void RVZCrashManager::setCrashManagerStatus(unsigned status) {
    status_ = status;
    platform::UserDefaults::standard().setInteger(kRVZCrashManagerStatus, status);
}

void RVZCrashManager::startManager() {
    started_ = true;
}

}  // namespace sdk
