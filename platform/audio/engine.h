#pragma once
// State shared by the session, the units and the file input of this layer (not a public header).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/file_input.h"
#include "platform/foundation/error.h"

namespace platform::audio {
class IOUnit;
}

namespace platform::audio::detail {

struct Engine {
    std::recursive_mutex mutex;
    bool sdlAudioReady = false;
    bool watchInstalled = false;
    // The session's input gain (0 to 1; kUnityInputGain leaves the samples as they are) and the
    // application's output volume (0 to 1, a plain factor on everything played).
    std::atomic<float> gain{0.5f};
    std::atomic<float> outputVolume{1.0f};
    std::atomic<int> bufferFrames{1024};
    std::optional<std::string> preferredInput;
    IOUnit* unit = nullptr;  // the initialised unit, if any
    std::shared_ptr<const FileSource> file;
};

Engine& engine();
// Starts SDL audio (and events, for device arrivals and removals) once; false with an error when
// there is no audio system. SDL audio left without a driver by a failed restart is started again.
bool ensureAudioSystem(Error* error);
// Starts SDL's audio driver afresh when no unit is initialised (else as ensureAudioSystem): a sound
// server that went away and came back, or one that started since, is found as it is now, and the
// driver the machine offers now is taken.
bool restartAudioSystem(Error* error);
void shutdownAudioSystem();
// Whether SDL's audio driver is a sound server's (PulseAudio or PipeWire): one answered when it
// started.
bool soundServerDriver();
void postOnMain(const char* notification, int interruptionType = -1);

// The factor the input gain multiplies captured samples by: 0 at gain 0, 1 at 0.5 (the gain a
// session starts with), rising to 4 (+12 dB) at full gain 1.
float inputGainFactor(float gain);

// The audio players' mixer (audio_player.cpp).
// Render thread: adds the sounds of the playing players to `frames` stereo frames, saturating. No
// allocation, no lock.
void mixPlayers(std::int16_t* interleaved, std::uint32_t frames);
// Main thread: the unit's output stopped (playing players pause and are told an interruption
// began), or started again (the players interrupted before are told it ended).
void playersOutputStopped();
void playersOutputStarted();
// Main thread: whether an audio player is playing (the output must stay open).
bool playersPlaying();

}  // namespace platform::audio::detail
