#include "platform/audio/file_input.h"

#include <SDL.h>

#include <mutex>

#include "platform/audio/audio_session.h"

namespace platform::audio {

namespace {
std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const FileSource>& fileSlot() {
    static std::shared_ptr<const FileSource> slot;
    return slot;
}
}  // namespace

std::optional<std::vector<std::int16_t>> loadWavMono44100(const std::filesystem::path& path, Error* error) {
    SDL_AudioSpec spec{};
    Uint8* data = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV(path.c_str(), &spec, &data, &length)) {
        setError(error, Error(kAudioErrorDomain, -1, path.string() + ": " + SDL_GetError()));
        return std::nullopt;
    }
    SDL_AudioStream* stream =
        SDL_NewAudioStream(spec.format, spec.channels, spec.freq, AUDIO_S16SYS, 1, 44100);
    if (!stream) {
        SDL_FreeWAV(data);
        setError(error, Error(kAudioErrorDomain, -1, path.string() + ": " + SDL_GetError()));
        return std::nullopt;
    }
    // The resampler holds back the last few milliseconds; a little silence after the recording
    // pushes them out, and the result is cut to the recording's own length.
    const int frameBytes = static_cast<int>(SDL_AUDIO_BITSIZE(spec.format) / 8) * spec.channels;
    const double seconds =
        frameBytes > 0 ? double(length / static_cast<Uint32>(frameBytes)) / spec.freq : 0.0;
    std::vector<Uint8> tail(
        static_cast<std::size_t>(frameBytes) * static_cast<std::size_t>(spec.freq / 10 + 1), spec.silence);
    const bool ok = SDL_AudioStreamPut(stream, data, static_cast<int>(length)) == 0 &&
                    SDL_AudioStreamPut(stream, tail.data(), static_cast<int>(tail.size())) == 0 &&
                    SDL_AudioStreamFlush(stream) == 0;
    SDL_FreeWAV(data);
    std::vector<std::int16_t> samples;
    if (ok) {
        samples.resize(static_cast<std::size_t>(SDL_AudioStreamAvailable(stream)) / 2);
        const int got = SDL_AudioStreamGet(stream, samples.data(), static_cast<int>(samples.size() * 2));
        samples.resize(got > 0 ? static_cast<std::size_t>(got) / 2 : 0);
        const auto wanted = static_cast<std::size_t>(seconds * 44100.0 + 0.5);
        if (samples.size() > wanted) samples.resize(wanted);
    }
    SDL_FreeAudioStream(stream);
    if (!ok) {
        setError(error, Error(kAudioErrorDomain, -1, path.string() + ": cannot convert the recording"));
        return std::nullopt;
    }
    return samples;
}

bool setInputFile(const std::filesystem::path& path, Error* error, bool loop) {
    auto samples = loadWavMono44100(path, error);
    if (!samples) return false;
    auto source = std::make_shared<FileSource>();
    source->name = path.filename().string();
    source->samples = std::move(*samples);
    source->loop = loop;
    std::lock_guard<std::mutex> lock(fileMutex());
    fileSlot() = std::move(source);
    return true;
}

void clearInputFile() {
    std::lock_guard<std::mutex> lock(fileMutex());
    fileSlot().reset();
}

std::optional<std::string> inputFileName() {
    auto source = currentFileSource();
    if (!source) return std::nullopt;
    return source->name;
}

std::shared_ptr<const FileSource> currentFileSource() {
    std::lock_guard<std::mutex> lock(fileMutex());
    return fileSlot();
}

}  // namespace platform::audio
