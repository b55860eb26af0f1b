#pragma once
// The shared tuner on a private PulseAudio server: the main loop on the real clock, SDL's sound
// system on the server, the environment put back afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/runloop/main_loop.h"
#include "tests/platform/audio/pulse_server.h"
#include "tests/support/cannot_run.h"

namespace tunertest {

class TunerOnServer : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::MainLoop::main().bindToCurrentThread();
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(std::make_shared<platform::RealClock>());
    }
    void TearDown() override {
        for (const char* v : {"PULSE_SERVER", "SDL_AUDIODRIVER"}) unsetenv(v);
    }
    // Starts the server, SDL's sound system on it; ends the test when none can run here.
    void startServer() {
        std::string why;
        if (!server.start(&why)) END_WITHOUT_SERVER(why);
        setenv("PULSE_SERVER", server.address().c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    }

    pulsetest::PulseServer server;
};

}  // namespace tunertest
