// Dudir: a chromatic tuner.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/application.h"
#include "app/startup_check.h"
#include "platform/foundation/exception.h"
#include "platform/net/http.h"
#include "sdk/crash/crashcore_reporting.h"

int main(int argc, char** argv) {
    // Pictures and frames (hundreds of kilobytes to megabytes each) get pages of their own that go
    // back to the system when they are freed: with glibc's sliding threshold they would land in the
    // heap after the first was freed, and a screen left behind would keep its memory. Two arenas
    // serve the few threads that allocate while the tuner runs.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 2);
    // First of all, so the crash library's C++ exception handler later chains onto it.
    platform::installRuntimeTerminateHandler();
    platform::prepareNetworking();
    // The crash manager's start then turns on crash capture.
    sdk::rvz_useCrashcoreReporter();
    std::vector<std::string> args(argv + 1, argv + argc);
    app::Options options = app::parseOptions(args);
    if (options.help) {
        std::fputs(app::usage().c_str(), stdout);
        return 0;
    }
    if (!options.error.empty()) {
        std::fprintf(stderr, "Dudir: %s\n%s", options.error.c_str(), app::usage().c_str());
        return 2;
    }
    // A windowed start makes sure the display opens; a recording given with --input needs no capture
    // device, so none is looked for.
    std::string displayProblem;
    const bool display = app::displayAvailable(app::windowWanted(options), &displayProblem);
    app::StartupCheck check = app::checkStartup(
        options, display, options.inputFile.empty() ? app::countCaptureDevices() : -1, displayProblem);
    if (!check.message.empty()) std::fputs(check.message.c_str(), stderr);
    if (check.fatal) return 1;
    app::Application application(options);
    return application.run(std::make_unique<AppDelegate>());
}
