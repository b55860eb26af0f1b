#pragma once
// Hooks the update managers into the SDK manager: once registered, configuring the SDK manager
// creates the update manager and the store update manager with it, and the update manager shows
// the update screen.
namespace sdk {

void rvz_registerUpdateManagers();

}  // namespace sdk
