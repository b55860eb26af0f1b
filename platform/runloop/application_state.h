#pragma once
// The application's state as the library components see it (active, inactive, in the background).
// The application supplies it; without an application (tools, tests) the state is active.
#include <functional>

namespace platform {

enum class ApplicationStateValue { Active = 0, Inactive = 1, Background = 2 };

ApplicationStateValue currentApplicationState();
// An empty function goes back to "always active". Main thread.
void setApplicationStateProvider(std::function<ApplicationStateValue()> provider);

}  // namespace platform
