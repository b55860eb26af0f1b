/*
 * Decodes sound files into 16-bit stereo at one fixed rate, optionally resamples them for another
 * speed, and plays them by mixing into the render thread's output. Decoding and resampling both go
 * through a table of libav functions that is filled once, on first use. A player shares its voice
 * with the mixer, which lists the playing voices in slots that the render thread reads without
 * locking. Starting a voice needs a running output unit, and the voice must be in a slot before
 * the output is asked to open. When a voice runs out, the render thread marks it ended and wakes a
 * notifier thread, which posts the end to the main loop, where the delegate is told. Interruptions
 * reach the delegate through the main loop too.
 */
#include "platform/audio/audio_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/audio/audio_session.h"
#include "platform/audio/engine.h"
#include "platform/audio/io_unit.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/library.h"
#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"

namespace platform::audio {

namespace {

// Decoded sounds are brought to this rate, so positions and lengths in frames turn into seconds
// with one division: 22 050 frames are 0.5 s.
constexpr int kOutputRate = 44100;

// What the decoder uses of libavformat, libavcodec, libswresample and libavutil. The libraries are
// opened when the first sound is decoded (with the codec libraries they bring they would be most
// of what a start loads), at the versions whose headers this file is built with.
#define DUDIR_LIBAV_FUNCTIONS(X)                                                                            \
    X(avutil, av_strerror)                                                                                 \
    X(avutil, av_log_set_level)                                                                            \
    X(avutil, av_frame_alloc)                                                                              \
    X(avutil, av_frame_free)                                                                               \
    X(avutil, av_frame_unref)                                                                              \
    X(avutil, av_channel_layout_check)                                                                     \
    X(avutil, av_channel_layout_copy)                                                                      \
    X(avutil, av_channel_layout_default)                                                                   \
    X(avutil, av_channel_layout_uninit)                                                                    \
    X(avutil, av_rescale_q)                                                                                \
    X(swresample, swr_alloc_set_opts2)                                                                     \
    X(swresample, swr_init)                                                                                \
    X(swresample, swr_free)                                                                                \
    X(swresample, swr_get_out_samples)                                                                     \
    X(swresample, swr_convert)                                                                             \
    X(avcodec, av_packet_alloc)                                                                            \
    X(avcodec, av_packet_free)                                                                             \
    X(avcodec, av_packet_unref)                                                                            \
    X(avcodec, avcodec_alloc_context3)                                                                     \
    X(avcodec, avcodec_free_context)                                                                       \
    X(avcodec, avcodec_parameters_to_context)                                                              \
    X(avcodec, avcodec_open2)                                                                              \
    X(avcodec, avcodec_send_packet)                                                                        \
    X(avcodec, avcodec_receive_frame)                                                                      \
    X(avformat, avformat_open_input)                                                                       \
    X(avformat, avformat_close_input)                                                                      \
    X(avformat, avformat_find_stream_info)                                                                 \
    X(avformat, av_find_best_stream)                                                                       \
    X(avformat, av_read_frame)

// One pointer for each function in the list above, named like the function and typed from its
// header declaration. A function added to the list gets its member here and its lookup in libav()
// without further edits, and a call through the table is type-checked like a direct one.
struct Libav {
#define DUDIR_LIBAV_MEMBER(library, function) decltype(&::function) function = nullptr;
    DUDIR_LIBAV_FUNCTIONS(DUDIR_LIBAV_MEMBER)
#undef DUDIR_LIBAV_MEMBER
};

// The decoder's functions, the libraries opened on first use (once; later calls answer at once).
// Null with `why` set when a library or a function is missing.
const Libav* libav(std::string* why) {
    // The statics outlive the call because both outcomes are kept: a failed load is not tried
    // again, and later callers get the same failure text.
    static std::once_flag once;
    static Libav table;
    static const Libav* loaded = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        // Dependencies first, so each library opened finds the ones it needs already there.
        void* avutil = openLibrary(DUDIR_AVUTIL_SONAME, &failure);
        // Each library is opened only if the one before it was, so a single test of the last
        // handle covers all four.
        void* swresample = avutil ? openLibrary(DUDIR_SWRESAMPLE_SONAME, &failure) : nullptr;
        void* avcodec = swresample ? openLibrary(DUDIR_AVCODEC_SONAME, &failure) : nullptr;
        void* avformat = avcodec ? openLibrary(DUDIR_AVFORMAT_SONAME, &failure) : nullptr;
        if (!avformat) return;
        bool complete = true;
// Once a lookup fails, the remaining ones are skipped, so the failure text is not passed to them
// and still tells of the first function that was missing.
#define DUDIR_LIBAV_BIND(library, function)                                                                 \
    if (complete) {                                                                                        \
        table.function = reinterpret_cast<decltype(&::function)>(librarySymbol(library, #function, &failure)); \
        complete = table.function != nullptr;                                                              \
    }
        DUDIR_LIBAV_FUNCTIONS(DUDIR_LIBAV_BIND)
#undef DUDIR_LIBAV_BIND
        if (!complete) return;
        // libav would print its own complaints about damaged files on stderr; ours name the file.
        table.av_log_set_level(AV_LOG_FATAL);
        // Set only after every pointer is bound, so a caller that gets a table can call any member
        // without a null check.
        loaded = &table;
    });
    // The reason is copied out only on failure, and a caller that does not want it may pass null.
    if (!loaded && why) *why = failure;
    return loaded;
}

// The text for a libav error code. A code av_strerror does not know still gives a generic
// description, and the zeroed buffer keeps the result terminated.
std::string avText(const Libav& av, int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av.av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// Puts the path in front of the reason, so a message names its file without the caller adding it.
Error playerError(long code, const std::filesystem::path& path, const std::string& reason) {
    return Error(kAudioErrorDomain, code, path.string() + ": " + reason);
}

// The decoding state, released on every way out.
struct Decoder {
    // The table must outlive this object, since the destructor calls through it. The one libav()
    // returns is static and does.
    explicit Decoder(const Libav& libav) : av(libav) {}
    const Libav& av;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Runs on early returns too, when some pointers are still null; these libav functions accept
    // the address of a null pointer and then do nothing.
    ~Decoder() {
        av.av_frame_free(&frame);
        av.av_packet_free(&packet);
        av.swr_free(&resampler);
        av.avcodec_free_context(&codec);
        av.avformat_close_input(&format);
    }
};

}  // namespace

// Reads the whole file into memory: open it, pick the best audio stream, decode packet by packet,
// resample each frame and append it. Damage part way through is not a failure if some frames came
// out before it: they are returned with decodeError set. Null, with the error set, comes back when
// nothing could be decoded, when the sound is too long, or when the file or the libraries cannot
// be used.
std::optional<DecodedAudio> decodeAudioFile(const std::filesystem::path& path, Error* error) {
    std::error_code ec;
    // The error_code overloads do not throw. A path that cannot be examined gives false here and
    // is reported as missing.
    if (!std::filesystem::exists(path, ec)) {
        setError(error, playerError(kAudioPlayerErrFileNotFound, path, "no such file"));
        return std::nullopt;
    }
    if (std::filesystem::is_directory(path, ec)) {
        setError(error, playerError(kAudioPlayerErrUnsupportedFile, path, "a folder, not a sound file"));
        return std::nullopt;
    }
    std::string why;
    const Libav* libs = libav(&why);
    if (!libs) {
        setError(error, playerError(kAudioPlayerErrUnsupportedFile, path, "the sound decoder cannot be loaded (" + why + ")"));
        return std::nullopt;
    }
    const Libav& av = *libs;
    Decoder d(av);
    int rc = av.avformat_open_input(&d.format, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        // The file was there a moment ago but may have gone since, so a "not found" from libav
        // keeps its own code instead of being reported as an unsupported format.
        const long code =
            rc == AVERROR(ENOENT) ? kAudioPlayerErrFileNotFound : kAudioPlayerErrUnsupportedFile;
        setError(error, playerError(code, path, "not a sound file that can be read (" + avText(av, rc) + ")"));
        return std::nullopt;
    }
    if ((rc = av.avformat_find_stream_info(d.format, nullptr)) < 0) {
        setError(error, playerError(kAudioPlayerErrInvalidFile, path, "damaged file (" + avText(av, rc) + ")"));
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    const int stream = av.av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // av_find_best_stream tells a file without audio from one whose audio has no decoder, and the
    // two get different messages.
    if (stream < 0 || !codec) {
        setError(error, playerError(kAudioPlayerErrUnsupportedFile, path,
                                    stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its sound"
                                                                        : "no sound in the file"));
        return std::nullopt;
    }
    d.codec = av.avcodec_alloc_context3(codec);
    // The tests run in order and stop at the first failure, so the context is not used before it
    // is known to exist, and the decoder is opened only with the stream's parameters in place.
    if (!d.codec || av.avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar) < 0 ||
        (rc = av.avcodec_open2(d.codec, codec, nullptr)) < 0) {
        setError(error, playerError(kAudioPlayerErrUnsupportedFile, path,
                                    std::string("its ") + codec->name + " sound cannot be decoded"));
        return std::nullopt;
    }
    // A mono sound is converted as mono and doubled below (libswresample would lower it by 3 dB).
    AVChannelLayout in{};
    // Some files state only a channel count, without saying which speaker each channel is for. The
    // resampler needs a real layout, so the default one for that count is used, and a count of
    // zero is taken as one channel.
    if (av.av_channel_layout_check(&d.codec->ch_layout) && d.codec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        av.av_channel_layout_copy(&in, &d.codec->ch_layout);
    else
        av.av_channel_layout_default(&in,
                                  d.codec->ch_layout.nb_channels > 0 ? d.codec->ch_layout.nb_channels : 1);
    // Read before the layouts are released below; it decides both the resampler's output here and
    // the doubling of the samples at the end.
    const bool mono = in.nb_channels == 1;
    AVChannelLayout out{};
    av.av_channel_layout_default(&out, mono ? 1 : 2);
    rc = av.swr_alloc_set_opts2(&d.resampler, &out, AV_SAMPLE_FMT_S16, kOutputRate, &in, d.codec->sample_fmt,
                             d.codec->sample_rate, 0, nullptr);
    // The resampler keeps its own copies of the layouts, so these can go at once, before any of
    // the returns that follow.
    av.av_channel_layout_uninit(&in);
    av.av_channel_layout_uninit(&out);
    if (rc < 0 || d.codec->sample_rate <= 0 || (rc = av.swr_init(d.resampler)) < 0) {
        setError(error,
                 playerError(kAudioPlayerErrUnsupportedFile, path, "its sound format cannot be converted"));
        return std::nullopt;
    }
    d.packet = av.av_packet_alloc();
    d.frame = av.av_frame_alloc();
    if (!d.packet || !d.frame) {
        setError(error, playerError(kAudioPlayerErrInvalidFile, path, "out of memory"));
        return std::nullopt;
    }

    const int outChannels = mono ? 1 : 2;
    // The limit is counted in output frames, after resampling, so it means the same playing time
    // whatever the file's own rate.
    const std::size_t maxFrames = static_cast<std::size_t>(kMaxPlayerSeconds * kOutputRate);
    std::vector<std::int16_t> pcm;  // outChannels interleaved
    std::optional<Error> damage;
    bool tooLong = false;

    // Converts `frame` (or, with null, what the resampler still holds) and appends it.
    auto convert = [&](const AVFrame* f) -> bool {
        const int inSamples = f ? f->nb_samples : 0;
        // An upper bound on what this call can produce, counting samples the resampler still
        // holds. The buffer grows by that much and is cut back below to what was really written.
        const int room = av.swr_get_out_samples(d.resampler, inSamples);
        if (room < 0) return false;
        if (room == 0) return true;
        const std::size_t have = pcm.size();
        pcm.resize(have + static_cast<std::size_t>(room) * outChannels);
        // Taken after the resize, which may have moved the buffer.
        std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(pcm.data() + have);
        const int n =
            av.swr_convert(d.resampler, &dst, room,
                        f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, inSamples);
        // Cut back before the failure test, so the unwritten part of the buffer does not stay in
        // the sound as silence when the conversion fails.
        pcm.resize(have + static_cast<std::size_t>(std::max(n, 0)) * outChannels);
        if (n < 0) return false;
        // Tested after each append, so a very long file stops soon after passing the limit instead
        // of being decoded to its end in memory.
        if (pcm.size() / outChannels > maxFrames) tooLong = true;
        return true;
    };
    // Receives every frame the decoder has ready; false on damaged data.
    auto drain = [&]() -> bool {
        for (;;) {
            const int r = av.avcodec_receive_frame(d.codec, d.frame);
            // EAGAIN means the decoder wants another packet, and EOF that it has been flushed and
            // is empty. Both end the loop normally.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) {
                damage =
                    playerError(kAudioPlayerErrInvalidFile, path, "damaged sound data (" + avText(av, r) + ")");
                return false;
            }
            const bool ok = convert(d.frame);
            av.av_frame_unref(d.frame);
            if (!ok) {
                damage = playerError(kAudioPlayerErrInvalidFile, path, "sound data that cannot be converted");
                return false;
            }
            // Stops the reading loop without recording damage; the length is reported separately
            // once the loop is left.
            if (tooLong) return false;
        }
    };

    bool clean = true;
    for (;;) {
        const int r = av.av_read_frame(d.format, d.packet);
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            damage = playerError(kAudioPlayerErrInvalidFile, path, "damaged file (" + avText(av, r) + ")");
            clean = false;
            break;
        }
        // Packets of other streams, such as a cover picture or video, are read and dropped.
        if (d.packet->stream_index == stream) {
            const int s = av.avcodec_send_packet(d.codec, d.packet);
            if (s < 0 && s != AVERROR(EAGAIN)) {
                damage =
                    playerError(kAudioPlayerErrInvalidFile, path, "damaged sound data (" + avText(av, s) + ")");
                clean = false;
            }
        }
        // Released on the damaged path too, and before the next av_read_frame, which would
        // otherwise overwrite a packet that still holds its data.
        av.av_packet_unref(d.packet);
        if (!clean || !drain()) {
            clean = false;
            break;
        }
    }
    // After damage, or once the sound is too long, nothing is flushed: the sound ends with the
    // last frame that was converted.
    if (clean) {
        // The decoder's and the resampler's last samples.
        av.avcodec_send_packet(d.codec, nullptr);
        // The resampler is flushed only when the decoder has given its last frame, because those
        // frames still have to pass through it.
        if (drain()) convert(nullptr);
    }
    // Tested before the samples are used at all, so a sound over the limit is refused and not cut
    // short.
    if (tooLong) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.0f", kMaxPlayerSeconds);
        setError(error,
                 playerError(kAudioPlayerErrTooLong, path, std::string("longer than ") + limit + " seconds"));
        return std::nullopt;
    }
    std::size_t frames = pcm.size() / outChannels;
    // AAC ends on a whole frame of 1024 samples: the padding after the sound's stated length goes.
    const AVStream* st = d.format->streams[stream];
    if (st->duration > 0 && st->time_base.num > 0) {
        const auto stated =
            static_cast<std::size_t>(av.av_rescale_q(st->duration, st->time_base, AVRational{1, kOutputRate}));
        // Only a small excess is trimmed. With 44 100 frames stated and 44 whole AAC frames
        // decoded, 45 056, the excess of 956 is dropped. With a larger gap the stated length is
        // not relied on and everything decoded is kept, and a sound shorter than stated is not
        // padded.
        if (stated > 0 && frames > stated && frames - stated <= 4096) {
            frames = stated;
            pcm.resize(frames * outChannels);
        }
    }
    // With no frames to play, the damage becomes the error of the call; with at least one it
    // travels along in decodeError.
    if (frames == 0) {
        setError(error, damage ? *damage
                               : playerError(kAudioPlayerErrInvalidFile, path, "no sound could be decoded"));
        return std::nullopt;
    }
    DecodedAudio audio;
    if (mono) {
        audio.samples.resize(frames * 2);
        // Each mono sample goes to both sides at full level: 5, -3 becomes 5, 5, -3, -3.
        for (std::size_t i = 0; i < frames; ++i) audio.samples[2 * i] = audio.samples[2 * i + 1] = pcm[i];
    } else {
        audio.samples = std::move(pcm);
    }
    audio.decodeError = std::move(damage);
    return audio;
}

// Changes speed and pitch together by telling the resampler that the samples were recorded at
// another rate. At speed 2 they count as 88 200 Hz, so 44 100 frames become 22 050 and sound an
// octave higher. The input is left untouched and the result is a new sound.
std::optional<DecodedAudio> resampleForSpeed(const DecodedAudio& audio, double speed, Error* error) {
    // Written as a negated range so that a NaN, which fails both comparisons, is refused as well.
    if (!(speed >= kMinPlayerSpeed && speed <= kMaxPlayerSpeed)) {
        char text[96];
        std::snprintf(text, sizeof text, "a speed of %g is outside %g to %g", speed, kMinPlayerSpeed,
                      kMaxPlayerSpeed);
        setError(error, Error(kAudioErrorDomain, kAudioPlayerErrUnsupportedFile, text));
        return std::nullopt;
    }
    const auto outFrames = static_cast<double>(audio.frames()) / speed;
    // A speed under 1 lengthens the sound (0.5 doubles it), so one that was within the limit when
    // decoded can pass it here. This is tested before any memory is taken.
    if (outFrames > kMaxPlayerSeconds * kOutputRate) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.0f", kMaxPlayerSeconds);
        setError(error, Error(kAudioErrorDomain, kAudioPlayerErrTooLong,
                              std::string("the sound would be longer than ") + limit + " seconds"));
        return std::nullopt;
    }
    // The sound taken as recorded at 44 100 * speed Hz; the rate is a whole number of hertz, so the
    // speed is kept to 0.5 / 44 100 (0.02 cents).
    const int inRate = static_cast<int>(std::lround(kOutputRate * speed));
    // A speed that rounds to the output rate, such as 1.00001 (44 100.441 Hz), changes nothing, so
    // a plain copy is returned without loading the libraries.
    if (inRate == kOutputRate || audio.frames() == 0) return audio;
    std::string why;
    const Libav* libs = libav(&why);
    if (!libs) {
        setError(error, Error(kAudioErrorDomain, kAudioPlayerErrUnsupportedFile,
                              "the resampler cannot be loaded (" + why + ")"));
        return std::nullopt;
    }
    const Libav& av = *libs;
    Decoder d(av);  // only its resampler is used
    AVChannelLayout stereo{};
    av.av_channel_layout_default(&stereo, 2);
    int rc = av.swr_alloc_set_opts2(&d.resampler, &stereo, AV_SAMPLE_FMT_S16, kOutputRate, &stereo,
                                    AV_SAMPLE_FMT_S16, inRate, 0, nullptr);
    av.av_channel_layout_uninit(&stereo);
    if (rc < 0 || (rc = av.swr_init(d.resampler)) < 0) {
        setError(error, Error(kAudioErrorDomain, kAudioPlayerErrUnsupportedFile,
                              "the resampler cannot be set up (" + avText(av, rc) + ")"));
        return std::nullopt;
    }
    DecodedAudio out;
    // Sound cut short by damage still has to report that damage when its resampled copy has played
    // out.
    out.decodeError = audio.decodeError;
    // Room for everything, the resampler's last samples (given at the flush) included.
    const int inCount = static_cast<int>(audio.frames());
    int room = av.swr_get_out_samples(d.resampler, inCount) + 1024;
    out.samples.resize(static_cast<std::size_t>(std::max(room, 0)) * 2);
    std::uint8_t* dst = reinterpret_cast<std::uint8_t*>(out.samples.data());
    const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(audio.samples.data());
    const int made = av.swr_convert(d.resampler, &dst, room, &src, inCount);
    int flushed = 0;
    if (made >= 0) {
        // The flush writes straight after the converted frames. The offset is doubled because a
        // frame is two samples, and the room left shrinks by the frames already made.
        dst = reinterpret_cast<std::uint8_t*>(out.samples.data() + 2 * static_cast<std::size_t>(made));
        flushed = av.swr_convert(d.resampler, &dst, room - made, nullptr, 0);
    }
    if (made < 0 || flushed < 0) {
        setError(error,
                 Error(kAudioErrorDomain, kAudioPlayerErrInvalidFile,
                       "the sound cannot be resampled (" + avText(av, made < 0 ? made : flushed) + ")"));
        return std::nullopt;
    }
    // The length the speed gives: the flush may add a few frames of the filter's tail.
    const std::size_t frames = std::min<std::size_t>(static_cast<std::size_t>(made + flushed),
                                                     static_cast<std::size_t>(std::llround(outFrames)));
    out.samples.resize(frames * 2);
    if (frames == 0) {
        setError(error,
                 Error(kAudioErrorDomain, kAudioPlayerErrInvalidFile, "no sound is left after resampling"));
        return std::nullopt;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The mixer: a fixed set of slots the render thread reads without a lock. A voice is in a slot
// while it plays (or has just ended and waits for its end to be delivered). Taking a voice out
// clears its slot and then waits until no render is running, so the render thread never reads a
// voice that has been taken out; the render thread never waits for anything.

namespace detail {

// play() moves a voice to playing. Only the render thread moves it to ended, and only from
// playing. stop(), an interruption, a failed start, the destructor and the delivery of the end
// bring it back to idle.
enum : int { kVoiceIdle = 0, kVoicePlaying = 1, kVoiceEnded = 2 };

// What a player shares with the mixer. While the voice is in a slot the mixer holds a reference
// too, so the samples cannot be freed under the render thread.
struct PlayerVoice {
    std::vector<std::int16_t> samples;  // interleaved stereo; never changed after the player is made
    std::size_t endFrame = 0;           // where playing ends (the damage, when the data went bad)
    std::optional<Error> decodeError;
    std::atomic<std::size_t> position{0};  // frames; written by the render thread only while playing
    std::atomic<int> state{kVoiceIdle};
    // Sent along with a posted end, so that an end from an earlier play is recognised as stale
    // when it arrives after a new play().
    std::atomic<std::uint64_t> generation{0};  // one more for every play()
    // Weak, because the player owns the voice: a strong pointer back would keep both alive for
    // ever.
    std::weak_ptr<AudioPlayer> owner;
    bool endReported = false;  // under the mixer's mutex

    // Main loop: the voice ended (in `generation`), or an interruption began or ended.
    static void deliverEnd(AudioPlayer& player, std::uint64_t generation);
    static void deliverInterruption(AudioPlayer& player, bool began);
};

namespace {

// Keeps two parallel arrays: owned_ holds the references and is touched only under the mutex,
// while slots_ holds plain atomic pointers for the render thread. A pointer is in slots_ only
// while the same index of owned_ keeps the voice alive. The end of a voice travels by semaphore,
// because the render thread must not lock or post to the main loop itself.
class Mixer {
  public:
    static constexpr int kSlots = 16;

    Mixer() { sem_init(&ended_, 0, 0); }

    // Main thread.
    bool add(const std::shared_ptr<PlayerVoice>& voice) {
        std::lock_guard<std::mutex> lock(mutex_);
        startNotifier();
        int free = -1;
        for (int i = 0; i < kSlots; ++i) {
            if (owned_[i] == voice) return true;
            if (!owned_[i] && free < 0) free = i;
        }
        // All slots are taken, counting voices that have ended but whose end has not been
        // delivered; the caller has to undo its own state change.
        if (free < 0) return false;
        voice->endReported = false;
        // The reference is stored before the pointer is published, since the render thread may
        // pick the voice up the moment slots_ is written.
        owned_[free] = voice;
        slots_[free].store(voice.get());
        return true;
    }

    // Does nothing for a voice that is not in a slot, so callers need not know whether it is. On
    // return the render thread has finished with the voice.
    void remove(const PlayerVoice* voice) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < kSlots; ++i)
            if (owned_[i].get() == voice) takeOut(i);
    }

    // The unit's output stopped: the playing voices pause and leave; their owners are returned.
    std::vector<std::weak_ptr<AudioPlayer>> interruptAll() {
        std::vector<std::weak_ptr<AudioPlayer>> owners;
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < kSlots; ++i) {
            if (!owned_[i]) continue;
            int expected = kVoicePlaying;
            // Only a voice that is still playing is interrupted. One that has just ended stays in
            // its slot, so its normal end is still delivered. Positions are kept, so a later
            // play() goes on from where the output stopped.
            if (!owned_[i]->state.compare_exchange_strong(expected, kVoiceIdle)) continue;
            owners.push_back(owned_[i]->owner);
            // Remembered so that these players, and no others, hear of the end of the
            // interruption.
            interrupted_.push_back(owned_[i]->owner);
            takeOut(i);
        }
        return owners;
    }

    bool anyPlaying() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& v : owned_)
            if (v && v->state.load() == kVoicePlaying) return true;
        return false;
    }

    std::vector<std::weak_ptr<AudioPlayer>> takeInterrupted() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Hands the list over and leaves it empty, so an interruption's end is announced once even
        // if the output starts again later.
        return std::exchange(interrupted_, {});
    }

    // Render thread.
    void mix(std::int16_t* out, std::uint32_t frames) {
        // Counted before any slot is read. If it came later, takeOut could see zero and release a
        // voice whose pointer had already been loaded here.
        rendering_.fetch_add(1);
        bool anyEnded = false;
        for (auto& slot : slots_) {
            PlayerVoice* v = slot.load();
            if (!v || v->state.load(std::memory_order_acquire) != kVoicePlaying) continue;
            std::size_t pos = v->position.load(std::memory_order_relaxed);
            // The last block of a voice is usually a partial one: at position 900 of 1000 with 256
            // frames asked for, 100 are mixed, the rest of the buffer is left as it was, and the
            // voice ends in this same call.
            const std::size_t n = pos < v->endFrame ? std::min<std::size_t>(frames, v->endFrame - pos) : 0;
            const std::int16_t* src = v->samples.data() + 2 * pos;
            for (std::size_t k = 0; k < 2 * n; ++k) {
                const int s = out[k] + src[k];
                // The sum is made as an int and held to the 16-bit range: 30 000 + 10 000 gives 32
                // 767 instead of wrapping round to a negative value.
                out[k] = static_cast<std::int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
            }
            pos += n;
            v->position.store(pos, std::memory_order_relaxed);
            if (pos >= v->endFrame) {
                int expected = kVoicePlaying;
                // A compare-exchange and not a plain store: if the main thread has set the voice
                // idle in the meantime, it stays idle and no end is announced.
                if (v->state.compare_exchange_strong(expected, kVoiceEnded, std::memory_order_acq_rel))
                    anyEnded = true;
            }
        }
        // Comes after the last use of any voice; the release order makes those reads complete
        // before takeOut, seeing zero, lets a voice go.
        rendering_.fetch_sub(1, std::memory_order_release);
        if (anyEnded) sem_post(&ended_);  // async-signal-safe, takes no lock
    }

  private:
    // Under mutex_.
    void takeOut(int i) {
        // The order matters. With the slot cleared first, a render that starts later finds null,
        // and one that may already hold the pointer is counted in rendering_ and waited for. Only
        // then can the reference be dropped, which may free the voice.
        slots_[i].store(nullptr);
        while (rendering_.load() != 0) std::this_thread::yield();
        owned_[i].reset();
    }

    void startNotifier() {
        // Called under the mutex from add(), so the plain flag is enough to start a single thread.
        // The thread is detached and uses the mixer for ever, which holds because the mixer is not
        // destroyed.
        if (notifierStarted_) return;
        notifierStarted_ = true;
        startThread("dudir.audio.end", [this] { notifierLoop(); }).detach();
    }

    // Waits for the render thread's word that voices ended, and delivers the ends on the main loop.
    void notifierLoop() {
        for (;;) {
            // sem_wait also returns when a signal interrupts it, which is no word of an ended
            // voice, so it is simply called again.
            while (sem_wait(&ended_) != 0) {
            }
            std::vector<std::pair<std::weak_ptr<AudioPlayer>, std::uint64_t>> ends;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (auto& v : owned_) {
                    // One wake-up may stand for several voices, so all slots are searched.
                    // endReported keeps a voice that waits for its delivery from being posted
                    // twice when another voice's end wakes the thread.
                    if (!v || v->endReported || v->state.load(std::memory_order_acquire) != kVoiceEnded)
                        continue;
                    v->endReported = true;
                    ends.emplace_back(v->owner, v->generation.load());
                }
            }
            // Posted after the mutex is released. The player is held weakly, so a waiting delivery
            // does not keep it alive, and one that is gone by then is skipped.
            for (auto& [owner, generation] : ends) {
                MainLoop::main().post([owner = std::move(owner), generation = generation] {
                    if (auto player = owner.lock()) PlayerVoice::deliverEnd(*player, generation);
                });
            }
        }
    }

    std::atomic<PlayerVoice*> slots_[kSlots] = {};
    std::atomic<int> rendering_{0};
    sem_t ended_;
    std::mutex mutex_;  // changes of the slots; never taken by the render thread
    std::shared_ptr<PlayerVoice> owned_[kSlots];
    std::vector<std::weak_ptr<AudioPlayer>> interrupted_;
    bool notifierStarted_ = false;
};

Mixer& mixer() {
    static Mixer* m = new Mixer;  // used by the render and notifier threads until the process ends
    return *m;
}

// True when there is a unit, it runs and it can play. play() asks this before touching its voice,
// so a refusal leaves the position as it was.
bool outputRunning() {
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    IOUnit* unit = engine().unit;
    return unit && unit->isRunning() && unit->playbackAvailable();
}

// Main thread: the unit's output follows what plays; whether it is open.
bool updateOutput() {
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    IOUnit* unit = engine().unit;
    return unit && unit->updateOutput();
}

}  // namespace

void mixPlayers(std::int16_t* interleaved, std::uint32_t frames) {
    mixer().mix(interleaved, frames);
}

// The voices are paused and out of their slots when this returns; only the delegate calls are put
// off to the main loop.
void playersOutputStopped() {
    for (auto& owner : mixer().interruptAll())
        MainLoop::main().post([owner] {
            if (auto player = owner.lock()) PlayerVoice::deliverInterruption(*player, true);
        });
}

bool playersPlaying() {
    return mixer().anyPlaying();
}

void playersOutputStarted() {
    for (auto& owner : mixer().takeInterrupted())
        MainLoop::main().post([owner] {
            if (auto player = owner.lock()) PlayerVoice::deliverInterruption(*player, false);
        });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

using detail::kVoiceEnded;
using detail::kVoiceIdle;
using detail::kVoicePlaying;
using detail::mixer;

std::shared_ptr<AudioPlayer> AudioPlayer::create(const std::filesystem::path& url, Error* error) {
    auto audio = decodeAudioFile(url, error);
    if (!audio) return nullptr;
    return create(url, std::move(*audio));
}

std::shared_ptr<AudioPlayer> AudioPlayer::create(const std::filesystem::path& url, DecodedAudio audio) {
    std::shared_ptr<AudioPlayer> player(new AudioPlayer(url, std::move(audio)));
    // Set here and not in the constructor, because no shared_ptr to the player exists until the
    // constructor has returned.
    player->voice_->owner = player;
    return player;
}

AudioPlayer::AudioPlayer(std::filesystem::path url, DecodedAudio audio)
    : url_(std::move(url)), voice_(std::make_shared<detail::PlayerVoice>()) {
    // The length is read before the samples are moved out of audio on the next line.
    voice_->endFrame = audio.frames();
    voice_->samples = std::move(audio.samples);
    voice_->decodeError = std::move(audio.decodeError);
}

AudioPlayer::~AudioPlayer() {
    // The exchange gives the old state in the same step, so the output is updated only if this
    // player was one of those keeping it open. The removal that follows waits out a running render
    // before the voice can be freed.
    const bool wasPlaying = voice_->state.exchange(kVoiceIdle) == kVoicePlaying;
    mixer().remove(voice_.get());
    if (wasPlaying) detail::updateOutput();
}

// Nothing to do: the samples are already decoded in memory when the player exists.
bool AudioPlayer::prepareToPlay() {
    return true;
}

// Starts from the current position, or from the beginning when that is at the end. Returns true at
// once if already playing. On false the voice is idle and in no slot, and may simply be tried
// again.
bool AudioPlayer::play() {
    if (voice_->state.load() == kVoicePlaying) return true;
    if (!detail::outputRunning()) {
        logFormat("audio player: no audio output to play %s into", url_.filename().c_str());
        return false;
    }
    // An end not yet delivered belongs to the previous play and is dropped with its generation.
    mixer().remove(voice_.get());
    // The voice is out of its slot here, so the render thread cannot be moving the position at the
    // same time.
    if (voice_->position.load() >= voice_->endFrame) voice_->position.store(0);
    voice_->generation.fetch_add(1);
    // Set before the voice gets a slot, so the first render that sees it plays it, and so that
    // updateOutput() below already finds a voice playing.
    voice_->state.store(kVoicePlaying);
    if (!mixer().add(voice_)) {
        voice_->state.store(kVoiceIdle);
        logFormat("audio player: too many sounds playing to play %s", url_.filename().c_str());
        return false;
    }
    if (!detail::updateOutput()) {
        // Undoes the start. The generation stays raised, which is harmless, since it is only
        // compared for equality.
        voice_->state.store(kVoiceIdle);
        mixer().remove(voice_.get());
        logFormat("audio player: the audio output did not open to play %s", url_.filename().c_str());
        return false;
    }
    return true;
}

// Pauses more than it rewinds: the position is kept, and the next play() goes on from there. An
// end that was reached but not yet delivered is dropped, because the voice is no longer in the
// ended state.
void AudioPlayer::stop() {
    const bool wasPlaying = voice_->state.exchange(kVoiceIdle) == kVoicePlaying;
    mixer().remove(voice_.get());
    if (wasPlaying) detail::updateOutput();
}

bool AudioPlayer::isPlaying() const {
    return voice_->state.load(std::memory_order_acquire) == kVoicePlaying;
}

// Counts frames handed to the mix, so it moves in steps of a render block.
double AudioPlayer::currentTime() const {
    return static_cast<double>(voice_->position.load(std::memory_order_relaxed)) / kOutputRate;
}

// There are two samples to a frame: 88 200 samples are 1 s.
double AudioPlayer::duration() const {
    return static_cast<double>(voice_->samples.size() / 2) / kOutputRate;
}

// A reference into the voice, valid only as long as the player lives.
const std::vector<std::int16_t>& AudioPlayer::samples() const {
    return voice_->samples;
}

void detail::PlayerVoice::deliverEnd(AudioPlayer& player, std::uint64_t generation) {
    PlayerVoice& v = *player.voice_;
    // Between the post and this call the player may have been stopped (no longer ended) or played
    // again (another generation). Either way this end is out of date, and the delegate must not
    // hear of it.
    if (v.generation.load() != generation || v.state.load() != kVoiceEnded) return;
    mixer().remove(&v);
    v.state.store(kVoiceIdle);
    v.position.store(0);
    // Comes after the voice has left its slot and gone idle, so the output is judged without it,
    // and before the delegate, which may start another sound.
    updateOutput();
    // The delegate may let go of the player: keep it until the call returns.
    auto keep = player.shared_from_this();
    if (!player.delegate_) return;
    // Sound that was cut short by damage plays as far as it goes and then reports the decode error
    // in place of a normal finish; the delegate gets one of the two calls, not both.
    if (v.decodeError)
        player.delegate_->audioPlayerDecodeErrorDidOccur(player, *v.decodeError);
    else
        player.delegate_->audioPlayerDidFinishPlaying(player, true);
}

// Only tells the delegate. The voice was already paused when the output stopped, and it is not
// restarted here when the interruption ends; that takes a new play().
void detail::PlayerVoice::deliverInterruption(AudioPlayer& player, bool began) {
    auto keep = player.shared_from_this();
    if (!player.delegate_) return;
    if (began)
        player.delegate_->audioPlayerBeginInterruption(player);
    else
        player.delegate_->audioPlayerEndInterruption(player);
}

}  // namespace platform::audio
