#pragma once
// Crash capture for the crash manager: makes crashcore's reporter the program's RVZCrashReporting,
// so the crash manager's start enables real capture. Call once at start, before the library is
// configured.
namespace sdk {

void rvz_useCrashcoreReporter();

}  // namespace sdk
