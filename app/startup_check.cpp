#include "app/startup_check.h"

#include <SDL2/SDL.h>

#include <cstdlib>

#include "app/window_present.h"
#include "platform/audio/audio_session.h"

namespace app {

bool windowWanted(const Options& options) {
    // Only --headless goes without a window: a script, a snapshot or a timed run without it is a
    // windowed run that ends by itself.
    return !options.headless;
}

StartupCheck checkStartup(const Options& options, bool haveDisplay, int captureDevices,
                          const std::string& displayProblem) {
    StartupCheck check;
    check.displayMissing = windowWanted(options) && !haveDisplay;
    check.inputMissing = options.inputFile.empty() && captureDevices == 0;
    check.fatal = check.displayMissing;
    if (check.displayMissing)
        check.message += "Dudir: there is no display to open the tuner's window on (" +
                         (displayProblem.empty() ? std::string("neither DISPLAY nor WAYLAND_DISPLAY is set")
                                                 : displayProblem) +
                         ").\n";
    // A start that goes on leaves a missing input to the tuner, which says what is missing (no sound
    // server, or no microphone) on the terminal and on its screens, and hears as soon as there is one.
    if (check.inputMissing && check.fatal)
        check.message +=
            "Dudir: no microphone or other audio input was found, so there is nothing to tune; the tuner "
            "shows no note until one is connected.\n";
    if (check.displayMissing) {
        check.message +=
            "Start Dudir on a desktop with a microphone, or run it headless with a recording, for example:\n"
            "  ./run --headless --input note.wav --script 'wait 2; snapshot tuner.png'\n";
    } else if (check.inputMissing && options.headless) {
        check.message +=
            "Dudir: a headless run tunes a recording given with --input, for example:\n"
            "  ./run --headless --input note.wav --script 'wait 2; snapshot tuner.png'\n";
    }
    return check;
}

bool displayAvailable(bool probe, std::string* problem) {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if (!(x && *x) && !(w && *w)) return false;
    if (!probe) return true;
    // SDL falls back to its offscreen driver when no real display opens: that is no display either.
    bool opened;
    {
        WindowPresenter::OpeningDisplay opening;
        opened = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    std::string reason = opened ? "no video driver could reach it" : SDL_GetError();
    if (opened) {
        const char* driver = SDL_GetCurrentVideoDriver();
        opened = driver && std::string(driver) != "offscreen" && std::string(driver) != "dummy";
        // A display that opened stays open for the window: the start opens it once.
        if (!opened) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    if (!opened) {
        if (problem) {
            *problem = (x && *x) ? "DISPLAY is \"" + std::string(x) + "\""
                                 : "WAYLAND_DISPLAY is \"" + std::string(w) + "\"";
            *problem += ", but it cannot be opened: " + reason;
        }
        return false;
    }
    return true;
}

int countCaptureDevices() {
    // A sound server that takes the connection but does not answer (a stopped one) would hold the
    // start here for as long as it stays so: the tuner says there is none and asks it again later.
    if (platform::audio::Session::shared().soundServerSilent()) return -1;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
    // The audio system stays up for the tuner: the start connects to it once.
    return SDL_GetNumAudioDevices(1);
}

}  // namespace app
