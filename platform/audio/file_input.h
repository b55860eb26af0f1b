#pragma once
// A recording in place of the microphone (the application's --input FILE.wav): a WAV file of PCM
// (8, 16, 24 or 32 bits) or floating-point samples, read from disk a piece at a time as it plays
// (a recording of any length takes little memory), or one of the compressed encodings SDL reads
// (decoded whole), converted to 44 100 Hz mono signed 16-bit. Units initialised afterwards capture the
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
// choice then stays. A FIFO or device (a pipe another program writes a WAV stream into) is opened
// without waiting for a writer; when no header has come within 5 seconds it is refused with an
// error that says so.
bool setInputFile(const std::filesystem::path& path, Error* error = nullptr, bool loop = false);
void clearInputFile();
// The file's name while a recording replaces the microphone.
std::optional<std::string> inputFileName();

// Reads a WAV file converted to 44 100 Hz mono signed 16-bit (tools and tests).
std::optional<std::vector<std::int16_t>> loadWavMono44100(const std::filesystem::path& path,
                                                          Error* error = nullptr);

// Where a WAV file's samples are and how they are stored (its header, checked).
struct WavLayout {
    std::uint16_t encoding = 0;     // 1 PCM, 3 floating point, others compressed
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint16_t blockAlign = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataBytes = 0;    // whole frames only
    // True when the samples are read as they play; compressed encodings are decoded whole.
    bool streamed() const { return encoding == 1 || encoding == 3; }
};
// The layout of a WAV file, or none with an error a person can act on ("... is not a WAV
// recording", "... has no audio data", "... sample encoding ... is not supported").
std::optional<WavLayout> readWavLayout(const std::filesystem::path& path, Error* error = nullptr);

struct PipeInput;

struct FileSource {
    std::string name;
    std::filesystem::path path;
    WavLayout layout;
    std::vector<std::int16_t> samples;  // a compressed recording, decoded whole
    bool loop = false;
    // A FIFO or device, opened with its header read: played once, as its writer gives it (the
    // time the writer is behind is silence), never waited for while it plays.
    std::shared_ptr<PipeInput> pipe;
};
std::shared_ptr<const FileSource> currentFileSource();

// Reads a source's recording from its start, converted, a buffer at a time.
class FileReader {
public:
    virtual ~FileReader() = default;
    // `frames` samples: the recording, then silence (or, looping, the recording again).
    virtual void read(std::int16_t* out, std::size_t frames) = 0;
};
std::unique_ptr<FileReader> openFileReader(std::shared_ptr<const FileSource> source);

}  // namespace platform::audio
