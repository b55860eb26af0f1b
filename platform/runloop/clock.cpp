/*
 * Reads steady_clock as whole nanoseconds for the loop's deadlines and system_clock as fractional
 * seconds for time stamps.
 */
#include "platform/runloop/clock.h"

#include <chrono>

namespace platform {

Nanos RealClock::now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double wallTimeSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace platform
