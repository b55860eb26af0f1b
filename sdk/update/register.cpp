/*
 * Hands the SDK manager one maker for each kind of update manager and then registers the update
 * screen.
 */
#include "sdk/update/register.h"

#include "sdk/core/sdk_manager.h"
#include "sdk/update/store_update_manager.h"
#include "sdk/update/update_manager.h"
#include "sdk/update/update_view_controller.h"

namespace sdk {

void rvz_registerUpdateManagers() {
    // Neither maker captures anything, so both can be kept and called at any later time.
    ROVOvudarIverido::setUpdateManagerMaker([](const OptString& identifier, long environment) {
        return std::make_shared<RVZUpdateManager>(identifier, environment);
    });
    ROVOvudarIverido::setStoreUpdateManagerMaker([](const OptString& identifier, long environment) {
        return std::make_shared<RVZStoreUpdateManager>(identifier, environment);
    });
    rvz_registerUpdateScreen();
}

}  // namespace sdk
