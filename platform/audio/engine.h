#pragma once
// State shared by the session, the units and the file input of this layer (not a public header).
#include <atomic>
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

}  // namespace platform::audio::detail
