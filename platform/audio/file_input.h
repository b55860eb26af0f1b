#pragma once
// A recording in place of the microphone (the application's --input FILE.wav): any WAV file SDL
// can read, converted to 44 100 Hz mono signed 16-bit. Units initialised afterwards capture the
// recording instead of a device, in 1024-frame buffers paced in real time, or by the main loop's
// virtual clock when it has one. After its end the recording goes silent (or starts again with
// `loop`). The input list then shows the file as the one input.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::audio {

// False, with an error naming the file and the reason, when it cannot be read; the previous
// choice then stays.
bool setInputFile(const std::filesystem::path& path, Error* error = nullptr, bool loop = false);
void clearInputFile();
// The file's name while a recording replaces the microphone.
std::optional<std::string> inputFileName();

// Reads a WAV file converted to 44 100 Hz mono signed 16-bit (tools and tests).
std::optional<std::vector<std::int16_t>> loadWavMono44100(const std::filesystem::path& path,
                                                          Error* error = nullptr);

struct FileSource {
    std::string name;
    std::vector<std::int16_t> samples;
    bool loop = false;
};
std::shared_ptr<const FileSource> currentFileSource();

}  // namespace platform::audio
