#include "platform/audio/file_input.h"

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr std::uint32_t kOutRate = 44100;
// A compressed recording is decoded whole: at most this much of it.
constexpr std::uint64_t kLargestDecodedFile = 64ull << 20;

Error fileError(const std::filesystem::path& path, const std::string& what) {
    return Error(kAudioErrorDomain, -1, path.string() + ": " + what);
}

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct File {
    std::FILE* f = nullptr;
    explicit File(const std::filesystem::path& path) : f(std::fopen(path.c_str(), "rb")) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

}  // namespace

// A recording that is not a regular file: a FIFO or a device, given by whatever writes to it. It is
// read once, from its start, as it arrives, and never waited for while it plays: what has not
// arrived when a buffer is due is silence. Only its header is waited for when it is opened, and
// not for long.
struct PipeInput {
    int fd = -1;
    std::mutex mutex;  // one reader at a time
    bool ended = false;
    ~PipeInput() {
        if (fd >= 0) ::close(fd);
    }
    // Up to `n` bytes that are there now; `*over` when the writer has gone (or reading failed).
    std::size_t readSome(unsigned char* dst, std::size_t n, bool* over) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t got = 0;
        while (got < n && !ended) {
            const ssize_t r = ::read(fd, dst + got, n - got);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                ended = true;  // the writer closed its end (or the input failed): the recording ends
            }
        }
        if (over) *over = ended;
        return got;
    }
};

namespace {

// How long a FIFO or device may keep its opener waiting for the header's next bytes.
constexpr int kPipeWaitSeconds = 5;

bool isPipeLike(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// `n` bytes of the header, waiting at most kPipeWaitSeconds for each piece. False when the writer
// went away first, or with `*timedOut` when nothing came in time.
bool readPipeExactly(PipeInput& in, unsigned char* dst, std::size_t n, bool* timedOut) {
    std::size_t got = 0;
    while (got < n) {
        // A FIFO without a writer reads as its end: ask first whether anything is there.
        pollfd p{in.fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kPipeWaitSeconds * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
            *timedOut = true;
            return false;
        }
        if (rc < 0) return false;
        bool over = false;
        got += in.readSome(dst + got, n - got, &over);
        if (got < n && over) return false;
    }
    return true;
}

// The SDL format the samples are handed to the converter in (24-bit and 64-bit samples are
// widened or narrowed on the way, SDL has no such formats).
SDL_AudioFormat converterFormat(const WavLayout& w) {
    if (w.encoding == 3) return AUDIO_F32LSB;
    switch (w.bits) {
        case 8:
            return AUDIO_U8;
        case 16:
            return AUDIO_S16LSB;
        default:
            return AUDIO_S32LSB;  // 24 and 32
    }
}

// Streams a PCM or floating-point recording from disk (or from a FIFO or device, as it arrives)
// through SDL's converter.
class StreamReader final : public FileReader {
  public:
    StreamReader(std::shared_ptr<const FileSource> source, std::FILE* file, SDL_AudioStream* stream)
        : source_(std::move(source)), file_(file), pipe_(source_->pipe), stream_(stream) {
        const WavLayout& w = source_->layout;
        const std::uint64_t frames = w.dataBytes / w.blockAlign;
        wanted_ = static_cast<std::uint64_t>(double(frames) / w.rate * kOutRate + 0.5);
        rewind();
    }
    ~StreamReader() override {
        SDL_FreeAudioStream(stream_);
        if (file_) std::fclose(file_);
    }

    void read(std::int16_t* out, std::size_t frames) override {
        std::size_t done = 0;
        while (done < frames) {
            if (emitted_ >= wanted_) {
                if (!source_->loop || wanted_ == 0) break;
                rewind();
            }
            std::uint64_t want = std::min<std::uint64_t>(frames - done, wanted_ - emitted_);
            int got = SDL_AudioStreamGet(stream_, out + done, static_cast<int>(want * 2));
            if (got > 0) {
                done += static_cast<std::size_t>(got) / 2;
                emitted_ += static_cast<std::uint64_t>(got) / 2;
                continue;
            }
            const Fed fed = feed();
            if (fed == Fed::Nothing) emitted_ = wanted_;  // nothing more comes: the recording ends here
            if (fed == Fed::NotYet) break;                 // a writer behind time: silence meanwhile
        }
        std::fill(out + done, out + frames, std::int16_t{0});
    }

  private:
    enum class Fed { Some, NotYet, Nothing };

    void rewind() {
        SDL_AudioStreamClear(stream_);
        consumed_ = 0;
        emitted_ = 0;
        flushed_ = false;
        carry_.clear();
        if (pipe_) return;  // read once, from where it is
        if (std::fseek(file_, static_cast<long>(source_->layout.dataOffset), SEEK_SET) != 0)
            consumed_ = ~0ull;
    }

    // Hands the converter the next piece of the recording, or the silence that pushes out what it
    // holds back at the end. Nothing when there is nothing left to give; not yet when a FIFO's
    // writer has not written the next piece.
    Fed feed() {
        const WavLayout& w = source_->layout;
        if (consumed_ < w.dataBytes) {
            const std::size_t block = w.blockAlign;
            std::size_t bytes =
                std::min<std::uint64_t>(w.dataBytes - consumed_, (std::size_t{64} << 10) / block * block);
            if (pipe_) {
                // Whatever has arrived, with the part of a frame that came last time in front.
                raw_.assign(carry_.begin(), carry_.end());
                raw_.resize(carry_.size() + bytes);
                bool over = false;
                const std::size_t got = pipe_->readSome(raw_.data() + carry_.size(), bytes, &over);
                consumed_ += got;
                const std::size_t have = carry_.size() + got;
                const std::size_t whole = have - have % block;
                carry_.assign(raw_.begin() + static_cast<std::ptrdiff_t>(whole),
                              raw_.begin() + static_cast<std::ptrdiff_t>(have));
                if (whole > 0) return put(raw_.data(), whole) ? Fed::Some : Fed::Nothing;
                if (!over && consumed_ < w.dataBytes) return Fed::NotYet;
                consumed_ = w.dataBytes;  // the writer has gone: the recording ends here
                return feed();
            }
            raw_.resize(bytes);
            std::size_t got = std::fread(raw_.data(), 1, bytes, file_);
            got -= got % block;
            if (got == 0) {
                consumed_ = w.dataBytes;  // the file is shorter than its header says
                return feed();
            }
            consumed_ += got;
            return put(raw_.data(), got) ? Fed::Some : Fed::Nothing;
        }
        if (flushed_) return Fed::Nothing;
        flushed_ = true;
        const std::size_t tailFrames = w.rate / 10 + 1;
        const SDL_AudioFormat format = converterFormat(w);
        std::vector<unsigned char> tail(tailFrames * w.channels * (SDL_AUDIO_BITSIZE(format) / 8),
                                        format == AUDIO_U8 ? 0x80 : 0);
        return SDL_AudioStreamPut(stream_, tail.data(), static_cast<int>(tail.size())) == 0 &&
                       SDL_AudioStreamFlush(stream_) == 0
                   ? Fed::Some
                   : Fed::Nothing;
    }

    bool put(const unsigned char* data, std::size_t bytes) {
        const WavLayout& w = source_->layout;
        if (w.encoding == 1 && w.bits == 24) {
            wide_.resize(bytes / 3 * 4);
            for (std::size_t i = 0, j = 0; i + 2 < bytes; i += 3, j += 4) {
                wide_[j] = 0;
                wide_[j + 1] = data[i];
                wide_[j + 2] = data[i + 1];
                wide_[j + 3] = data[i + 2];
            }
            data = wide_.data();
            bytes = wide_.size();
        } else if (w.encoding == 3 && w.bits == 64) {
            wide_.resize(bytes / 2);
            for (std::size_t i = 0, j = 0; i + 7 < bytes; i += 8, j += 4) {
                double d;
                std::memcpy(&d, data + i, 8);
                float f = static_cast<float>(d);
                std::memcpy(wide_.data() + j, &f, 4);
            }
            data = wide_.data();
            bytes = wide_.size();
        }
        return SDL_AudioStreamPut(stream_, data, static_cast<int>(bytes)) == 0;
    }

    std::shared_ptr<const FileSource> source_;
    std::FILE* file_;
    std::shared_ptr<PipeInput> pipe_;
    SDL_AudioStream* stream_;
    std::vector<unsigned char> raw_, wide_, carry_;
    std::uint64_t wanted_ = 0, emitted_ = 0, consumed_ = 0;
    bool flushed_ = false;
};

// A recording decoded whole (compressed encodings).
class MemoryReader final : public FileReader {
  public:
    explicit MemoryReader(std::shared_ptr<const FileSource> source) : source_(std::move(source)) {}
    void read(std::int16_t* out, std::size_t frames) override {
        const auto& s = source_->samples;
        for (std::size_t i = 0; i < frames; ++i) {
            if (position_ >= s.size() && source_->loop && !s.empty()) position_ = 0;
            out[i] = position_ < s.size() ? s[position_++] : 0;
        }
    }

  private:
    std::shared_ptr<const FileSource> source_;
    std::size_t position_ = 0;
};

std::optional<std::vector<std::int16_t>> decodeWhole(const std::filesystem::path& path, Error* error) {
    SDL_AudioSpec spec{};
    Uint8* data = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV(path.c_str(), &spec, &data, &length)) {
        setError(error, fileError(path, std::string("cannot be decoded: ") + SDL_GetError()));
        return std::nullopt;
    }
    SDL_AudioStream* stream =
        SDL_NewAudioStream(spec.format, spec.channels, spec.freq, AUDIO_S16SYS, 1, kOutRate);
    if (!stream) {
        SDL_FreeWAV(data);
        setError(error, fileError(path, std::string("cannot be converted: ") + SDL_GetError()));
        return std::nullopt;
    }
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
        const auto wanted = static_cast<std::size_t>(seconds * kOutRate + 0.5);
        if (samples.size() > wanted) samples.resize(wanted);
    }
    SDL_FreeAudioStream(stream);
    if (!ok) {
        setError(error, fileError(path, "cannot be converted"));
        return std::nullopt;
    }
    return samples;
}

std::shared_ptr<PipeInput> openPipe(const std::filesystem::path& path, WavLayout* layout, Error* error);

std::shared_ptr<const FileSource> makeSource(const std::filesystem::path& path, bool loop, Error* error) {
    if (isPipeLike(path)) {
        // A FIFO or device: played once, as it arrives (it cannot start again).
        auto source = std::make_shared<FileSource>();
        source->pipe = openPipe(path, &source->layout, error);
        if (!source->pipe) return nullptr;
        source->name = path.filename().string();
        source->path = path;
        return source;
    }
    auto layout = readWavLayout(path, error);
    if (!layout) return nullptr;
    auto source = std::make_shared<FileSource>();
    source->name = path.filename().string();
    source->path = path;
    source->layout = *layout;
    source->loop = loop;
    if (!layout->streamed()) {
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) > kLargestDecodedFile) {
            setError(
                error,
                fileError(path, "a compressed WAV recording larger than 64 MB is not read; use PCM samples"));
            return nullptr;
        }
        auto samples = decodeWhole(path, error);
        if (!samples) return nullptr;
        source->samples = std::move(*samples);
    } else if (!openFileReader(source)) {
        setError(error, fileError(path, std::string("cannot be read: ") + SDL_GetError()));
        return nullptr;
    }
    return source;
}

}  // namespace

namespace {

// The fields of a format chunk (`f` holds its first up to 40 bytes).
void readFormatChunk(const unsigned char* f, std::uint32_t length, WavLayout* w) {
    w->encoding = le16(f);
    w->channels = le16(f + 2);
    w->rate = le32(f + 4);
    w->blockAlign = le16(f + 12);
    w->bits = le16(f + 14);
    if (w->encoding == 0xFFFE && length >= 40) w->encoding = le16(f + 24);  // the extensible form's sub-format
}

// What the chunks said, checked: the layout, or none with an error a person can act on.
std::optional<WavLayout> checkedLayout(const std::filesystem::path& path, WavLayout w, bool haveFormat,
                                       bool haveData, Error* error) {
    if (!haveFormat) {
        setError(error, fileError(path, "the WAV file has no format chunk: it is damaged or cut short"));
        return std::nullopt;
    }
    if (w.channels == 0 || w.channels > 64 || w.rate < 1000 || w.rate > 768000 || w.blockAlign == 0) {
        char what[160];
        std::snprintf(what, sizeof what,
                      "the WAV file's format is damaged (%u channels at %u Hz, %u bytes a frame)",
                      unsigned(w.channels), unsigned(w.rate), unsigned(w.blockAlign));
        setError(error, fileError(path, what));
        return std::nullopt;
    }
    if (w.streamed()) {
        const bool pcm = w.encoding == 1 && (w.bits == 8 || w.bits == 16 || w.bits == 24 || w.bits == 32);
        const bool real = w.encoding == 3 && (w.bits == 32 || w.bits == 64);
        if ((!pcm && !real) || w.blockAlign != w.channels * (w.bits / 8)) {
            char what[160];
            std::snprintf(
                what, sizeof what,
                "the WAV file's samples (%u bits, %u bytes a frame) are not supported; use 8, 16, 24 or "
                "32-bit PCM or 32 or 64-bit floating point",
                unsigned(w.bits), unsigned(w.blockAlign));
            setError(error, fileError(path, what));
            return std::nullopt;
        }
    } else if (w.encoding != 2 && w.encoding != 6 && w.encoding != 7 && w.encoding != 0x11) {
        char what[160];
        std::snprintf(
            what, sizeof what,
            "the WAV file's sample encoding (format %u) is not supported; use PCM or floating-point samples",
            unsigned(w.encoding));
        setError(error, fileError(path, what));
        return std::nullopt;
    }
    if (!haveData) {
        setError(error, fileError(path, "the WAV file has no audio data"));
        return std::nullopt;
    }
    w.dataBytes -= w.dataBytes % w.blockAlign;
    if (w.dataBytes == 0 && w.streamed()) {
        setError(error, fileError(path, "the WAV file has no audio data"));
        return std::nullopt;
    }
    return w;
}

// A data chunk read from a FIFO or device whose writer did not know the length (0 or all ones)
// lasts until the writer closes its end.
constexpr std::uint64_t kUnknownPipeLength = std::uint64_t{1} << 48;

Error pipeTimeout(const std::filesystem::path& path) {
    char what[160];
    std::snprintf(what, sizeof what,
                  "no recording arrived within %d seconds (nothing is writing to it, or the writer "
                  "stopped before the end of the WAV header)",
                  kPipeWaitSeconds);
    return fileError(path, what);
}

// Opens a FIFO or device for reading without waiting for a writer, and reads its header up to the
// first sample, waiting only kPipeWaitSeconds for each piece of it.
std::shared_ptr<PipeInput> openPipe(const std::filesystem::path& path, WavLayout* layout, Error* error) {
    auto in = std::make_shared<PipeInput>();
    in->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in->fd < 0) {
        setError(error, fileError(path, std::string("cannot be opened: ") + std::strerror(errno)));
        return nullptr;
    }
    bool timedOut = false;
    auto cutShort = [&](const char* what) {
        setError(error, timedOut ? pipeTimeout(path) : fileError(path, what));
        return nullptr;
    };
    unsigned char riff[12];
    if (!readPipeExactly(*in, riff, 12, &timedOut) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return cutShort("is not a WAV recording (it does not begin with a RIFF WAVE header)");
    WavLayout w;
    bool haveFormat = false, haveData = false;
    std::uint64_t at = 12;
    // Chunks other than the format come before the data only in small numbers and sizes.
    std::uint64_t skipped = 0;
    while (!haveData) {
        unsigned char head[8];
        if (!readPipeExactly(*in, head, 8, &timedOut)) break;
        const std::uint32_t length = le32(head + 4);
        at += 8;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            unsigned char f[40] = {};
            const std::uint32_t kept = std::min<std::uint32_t>(length, 40);
            if (length < 16 || !readPipeExactly(*in, f, kept, &timedOut))
                return cutShort("the WAV file's format chunk is damaged");
            readFormatChunk(f, length, &w);
            haveFormat = true;
            std::vector<unsigned char> rest(length - kept + (length & 1));
            if (!rest.empty() && !readPipeExactly(*in, rest.data(), rest.size(), &timedOut))
                return cutShort("the WAV file's format chunk is damaged");
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!haveFormat) break;
            w.dataOffset = at;
            w.dataBytes = length == 0 || length == 0xFFFFFFFFu ? kUnknownPipeLength : length;
            haveData = true;
        } else {
            skipped += length;
            if (skipped > (std::uint64_t{1} << 20)) break;
            std::vector<unsigned char> chunk(std::uint64_t{length} + (length & 1));
            if (!chunk.empty() && !readPipeExactly(*in, chunk.data(), chunk.size(), &timedOut)) break;
        }
        at += std::uint64_t{length} + (length & 1);
    }
    if (timedOut) return cutShort("");
    auto checked = checkedLayout(path, w, haveFormat, haveData, error);
    if (!checked) return nullptr;
    if (!checked->streamed()) {
        setError(error, fileError(path, "a compressed WAV recording is read only from a file; from a pipe or "
                                        "device, send PCM or floating-point samples"));
        return nullptr;
    }
    *layout = *checked;
    return in;
}

}  // namespace

std::optional<WavLayout> readWavLayout(const std::filesystem::path& path, Error* error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        setError(error, fileError(path, "is a folder, not a WAV recording"));
        return std::nullopt;
    }
    if (isPipeLike(path)) {
        // Reading a FIFO's header takes it from whoever writes: it is read once, by the input.
        WavLayout w;
        if (!openPipe(path, &w, error)) return std::nullopt;
        return w;
    }
    File file(path);
    if (!file.f) {
        setError(error, fileError(path, std::string("cannot be opened: ") + std::strerror(errno)));
        return std::nullopt;
    }
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    unsigned char riff[12];
    if (ec || std::fread(riff, 1, 12, file.f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        setError(error,
                 fileError(path, "is not a WAV recording (it does not begin with a RIFF WAVE header)"));
        return std::nullopt;
    }
    WavLayout w;
    bool haveFormat = false, haveData = false;
    std::uint64_t at = 12;
    while (!haveData && at + 8 <= size) {
        unsigned char head[8];
        if (std::fseek(file.f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(head, 1, 8, file.f) != 8)
            break;
        const std::uint32_t length = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            unsigned char f[40] = {};
            if (length < 16 || std::fread(f, 1, std::min<std::uint32_t>(length, 40), file.f) < 16) {
                setError(error, fileError(path, "the WAV file's format chunk is damaged"));
                return std::nullopt;
            }
            readFormatChunk(f, length, &w);
            haveFormat = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!haveFormat) break;
            w.dataOffset = at + 8;
            // A header that claims more than the file holds (a recording cut short, or one written
            // with an unknown length) plays what is there.
            w.dataBytes = std::min<std::uint64_t>(length, size - w.dataOffset);
            haveData = true;
        }
        at += 8 + static_cast<std::uint64_t>(length) + (length & 1);
    }
    return checkedLayout(path, w, haveFormat, haveData, error);
}

std::unique_ptr<FileReader> openFileReader(std::shared_ptr<const FileSource> source) {
    if (!source) return nullptr;
    if (!source->layout.streamed()) return std::make_unique<MemoryReader>(std::move(source));
    std::FILE* file = nullptr;
    if (!source->pipe) {
        file = std::fopen(source->path.c_str(), "rb");
        if (!file) return nullptr;
    }
    const WavLayout& w = source->layout;
    SDL_AudioStream* stream =
        SDL_NewAudioStream(converterFormat(w), static_cast<Uint8>(w.channels), static_cast<int>(w.rate),
                           AUDIO_S16SYS, 1, static_cast<int>(kOutRate));
    if (!stream) {
        if (file) std::fclose(file);
        return nullptr;
    }
    return std::make_unique<StreamReader>(std::move(source), file, stream);
}

std::optional<std::vector<std::int16_t>> loadWavMono44100(const std::filesystem::path& path, Error* error) {
    if (isPipeLike(path)) {
        setError(error, fileError(path, "is not a file: a recording from a pipe or device is only played"));
        return std::nullopt;
    }
    auto source = makeSource(path, false, error);
    if (!source) return std::nullopt;
    if (!source->layout.streamed()) return source->samples;
    auto reader = openFileReader(source);
    if (!reader) {
        setError(error, fileError(path, "cannot be read"));
        return std::nullopt;
    }
    const WavLayout& w = source->layout;
    std::vector<std::int16_t> samples(
        static_cast<std::size_t>(double(w.dataBytes / w.blockAlign) / w.rate * kOutRate + 0.5));
    reader->read(samples.data(), samples.size());
    return samples;
}

bool setInputFile(const std::filesystem::path& path, Error* error, bool loop) {
    auto source = makeSource(path, loop, error);
    if (!source) return false;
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
