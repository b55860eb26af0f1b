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
    std::atomic<float> gain{1.0f};
    std::atomic<int> bufferFrames{1024};
    std::optional<std::string> preferredInput;
    IOUnit* unit = nullptr;  // the initialised unit, if any
    std::shared_ptr<const FileSource> file;
};

Engine& engine();
// Starts SDL audio (and events, for device arrivals and removals) once; false with an error when
// there is no audio system.
bool ensureAudioSystem(Error* error);
void shutdownAudioSystem();
void postOnMain(const char* notification, int interruptionType = -1);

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
