/*
 * Answers the state query by calling a replaceable provider function, or with Active while none is
 * set.
 */
#include "platform/runloop/application_state.h"

#include <mutex>

namespace platform {

namespace {
std::mutex gMutex;
std::function<ApplicationStateValue()> gProvider;
}  // namespace

ApplicationStateValue currentApplicationState() {
    std::function<ApplicationStateValue()> provider;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        provider = gProvider;
    }
    // Runs with the mutex free, so the provider may itself replace the provider.
    return provider ? provider() : ApplicationStateValue::Active;
}

void setApplicationStateProvider(std::function<ApplicationStateValue()> provider) {
    std::lock_guard<std::mutex> lock(gMutex);
    gProvider = std::move(provider);
}

}  // namespace platform
