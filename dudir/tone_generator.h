#pragma once
// The reference-tone generator behind the audio device's render callback: interleaved stereo 16-bit
// frames at 44 100 Hz, the same value on left and right, amplitude 30000. Waveforms: 0 sine,
// 1 triangle, 2 sawtooth, 3 square; any other value renders silence.
//
// The switches (playing, frequency, waveform) are set from the main thread and read once per
// render cycle; the phase belongs to the render thread and runs on across frequency and waveform
// changes (it is never reset).
#include <atomic>
#include <cstdint>

class ToneGenerator {
  public:
    static constexpr double kAmplitude = 30000.0;
    static constexpr double kSampleRate = 44100.0;

    void setPlaying(bool playing) { playing_.store(playing, std::memory_order_relaxed); }
    bool isPlaying() const { return playing_.load(std::memory_order_relaxed); }
    void setFrequency(float hz) { frequency_.store(hz, std::memory_order_relaxed); }
    float frequency() const { return frequency_.load(std::memory_order_relaxed); }
    void setWaveform(std::int32_t waveform) { waveform_.store(waveform, std::memory_order_relaxed); }
    std::int32_t waveform() const { return waveform_.load(std::memory_order_relaxed); }

    // Render thread: fills `frames` stereo frames (2 x frames values).
    void render(std::int16_t* interleaved, std::uint32_t frames);

    // The running phase (render thread; tests read it between renders).
    double phase() const { return phase_; }
    void setPhaseForTesting(double p) { phase_ = p; }

  private:
    std::atomic<bool> playing_{false};
    std::atomic<float> frequency_{0.0f};
    std::atomic<std::int32_t> waveform_{1};
    double phase_ = 0.0;
};
