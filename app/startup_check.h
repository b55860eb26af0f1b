#pragma once
// What a start needs from the machine: a display for the window (unless the run is headless) and an
// audio input to tune (unless a recording is given with --input). When something is missing, the
// start says so in plain words and how to run the tuner instead.
#include <string>

#include "app/shell.h"

namespace app {

struct StartupCheck {
    bool displayMissing = false;  // a windowed start asked for, but there is no display to open
    bool inputMissing = false;    // no capture device and no --input recording
    // The lines to print (empty when nothing is missing).
    std::string message;
    // True when the start cannot go on (a window is needed and there is no display).
    bool fatal = false;
};

// `haveDisplay` and `captureDevices` (-1: unknown) describe the machine; `displayProblem`, when not
// empty, says why a display that is named cannot be opened.
StartupCheck checkStartup(const Options& options, bool haveDisplay, int captureDevices,
                          const std::string& displayProblem = {});

// True when the start opens a window (every start but a headless one).
bool windowWanted(const Options& options);

// The machine's own answers: DISPLAY or WAYLAND_DISPLAY set and, with `probe`, the display really
// opens (else `problem` says why); the number of capture devices the audio system lists (-1 when it
// cannot tell, 0 when there is no audio system at all). What they open (a display that works, the
// audio system) stays open for the application, so a start connects to each once.
bool displayAvailable(bool probe = false, std::string* problem = nullptr);
int countCaptureDevices();

}  // namespace app
