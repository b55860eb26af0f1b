#pragma once
// The audio player for recorded sounds (the reference tones, "m4a"/AAC, or anything else that
// libavformat and libavcodec can read): the file is decoded completely when the player is made,
// converted to 44 100 Hz stereo signed 16-bit, and played by mixing it into the output of the
// running I/O unit, on top of what the unit's render callback produced (the tone generator).
//
// Threads: make, prepare, play and stop a player on the main thread; the delegate is called on the
// main loop. isPlaying() and currentTime() may be read from any thread (atomic reads). The render
// thread only reads samples decoded beforehand: it never decodes, allocates or locks.
//
// Playing needs a running I/O unit with an open output; without one, play() answers false. When
// the unit stops (or goes away, as when the audio system is rebuilt after an interruption) the
// players that were playing are paused and their delegates told that an interruption began; when a
// unit starts again they are told that it ended (playing then stays paused until play()).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::audio {

// Codes of the player's errors (domain kAudioErrorDomain, "NSOSStatusErrorDomain").
enum : long {
    kAudioPlayerErrFileNotFound = -43,
    kAudioPlayerErrUnsupportedFile = 0x7479703f,  // 'typ?': not a sound file libav can read
    kAudioPlayerErrInvalidFile = 0x6474613f,      // 'dta?': damaged data, or no sound in it
    kAudioPlayerErrTooLong = 0x66696c3f,          // 'fil?': longer than kMaxPlayerSeconds
};

// Longest sound a player takes (decoded up front, 10.6 MB a minute).
inline constexpr double kMaxPlayerSeconds = 600.0;

// A decoded sound: 44 100 Hz interleaved stereo signed 16-bit. When the data went bad part-way,
// `samples` holds what decoded cleanly before it and `decodeError` says what happened there.
struct DecodedAudio {
    std::vector<std::int16_t> samples;
    std::optional<Error> decodeError;
    std::size_t frames() const { return samples.size() / 2; }
};

// Decodes a whole file. Nothing (with an error naming the file and the reason) when the file is
// missing, unreadable, not a sound, longer than kMaxPlayerSeconds, or when not one frame decodes.
std::optional<DecodedAudio> decodeAudioFile(const std::filesystem::path& path, Error* error = nullptr);

// Slowest and fastest speeds resampleForSpeed takes: two octaves down or up.
inline constexpr double kMinPlayerSpeed = 0.25;
inline constexpr double kMaxPlayerSpeed = 4.0;

// The sound played `speed` times as fast, and so that many times higher, as a tape run faster:
// resampled (libswresample) as if it had been recorded at 44 100 * speed Hz. The speed is kept to
// within 0.02 cents. Nothing, with the error, for a speed outside kMinPlayerSpeed..kMaxPlayerSpeed
// or a result longer than kMaxPlayerSeconds.
std::optional<DecodedAudio> resampleForSpeed(const DecodedAudio& audio, double speed, Error* error = nullptr);

class AudioPlayer;

// Every operation is optional (the defaults do nothing). Called on the main loop.
class AudioPlayerDelegate {
  public:
    virtual ~AudioPlayerDelegate() = default;
    // The sound played to its end (successfully) and the player stopped.
    virtual void audioPlayerDidFinishPlaying(AudioPlayer& /*player*/, bool /*successfully*/) {}
    // Playing reached data that could not be decoded; the player stopped there.
    virtual void audioPlayerDecodeErrorDidOccur(AudioPlayer& /*player*/, const Error& /*error*/) {}
    virtual void audioPlayerBeginInterruption(AudioPlayer& /*player*/) {}
    virtual void audioPlayerEndInterruption(AudioPlayer& /*player*/) {}
};

namespace detail {
struct PlayerVoice;
}

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
  public:
    // A player of the file, decoded now. Nothing, with the error, when it cannot be decoded.
    static std::shared_ptr<AudioPlayer> create(const std::filesystem::path& url, Error* error = nullptr);
    // A player of a sound decoded already (from `url`, which url() names).
    static std::shared_ptr<AudioPlayer> create(const std::filesystem::path& url, DecodedAudio audio);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Not owned; the delegate clears itself (setDelegate(nullptr)) or outlives the player.
    void setDelegate(AudioPlayerDelegate* delegate) { delegate_ = delegate; }
    AudioPlayerDelegate* delegate() const { return delegate_; }

    // The sound is decoded already: true.
    bool prepareToPlay();
    // Starts or resumes playing (from the start again after the sound ended). False, with a log
    // line, when there is no running output to play into.
    bool play();
    // Stops playing; the position stays, so play() resumes where it stopped. No delegate call.
    void stop();

    // Any thread.
    bool isPlaying() const;
    double currentTime() const;

    double duration() const;
    const std::filesystem::path& url() const { return url_; }
    // The decoded sound (44 100 Hz interleaved stereo).
    const std::vector<std::int16_t>& samples() const;

  private:
    AudioPlayer(std::filesystem::path url, DecodedAudio audio);
    friend struct detail::PlayerVoice;

    std::filesystem::path url_;
    std::shared_ptr<detail::PlayerVoice> voice_;
    AudioPlayerDelegate* delegate_ = nullptr;
};

}  // namespace platform::audio
