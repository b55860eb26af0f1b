#pragma once
// Hooks the update managers into the SDK manager: once registered, configuring the SDK manager
// creates the update manager and the store update manager with it.
namespace sdk {

void rvz_registerUpdateManagers();

}  // namespace sdk
