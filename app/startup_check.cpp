#include "app/startup_check.h"

#include <SDL2/SDL.h>

#include <cstdlib>

namespace app {

StartupCheck checkStartup(const Options& options, bool haveDisplay, int captureDevices) {
    StartupCheck check;
    // A run that only draws into files or follows a script needs no display.
    const bool windowWanted =
        !options.headless && options.script.empty() && options.snapshot.empty() && !options.runSeconds;
    check.displayMissing = windowWanted && !haveDisplay;
    check.inputMissing = options.inputFile.empty() && captureDevices == 0;
    check.fatal = check.displayMissing;
    if (check.displayMissing)
        check.message +=
            "Dudir: there is no display to open the tuner's window on (neither DISPLAY nor WAYLAND_DISPLAY "
            "is set).\n";
    if (check.inputMissing)
        check.message +=
            "Dudir: no microphone or other audio input was found, so there is nothing to tune; the tuner "
            "shows no note until one is connected.\n";
    if (check.displayMissing || (check.inputMissing && options.headless)) {
        check.message +=
            "Start Dudir on a desktop with a microphone, or run it headless with a recording, for example:\n"
            "  ./run --headless --input note.wav --script 'wait 2; snapshot tuner.png'\n";
    } else if (check.inputMissing) {
        check.message += "To tune a recording instead: ./run --input note.wav\n";
    }
    return check;
}

bool displayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

int countCaptureDevices() {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
    int n = SDL_GetNumAudioDevices(1);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return n;
}

}  // namespace app
