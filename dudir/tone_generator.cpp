/*
 * Fills interleaved stereo with one of four waveforms, the same sample on both channels, or with
 * silence. Settings are read once per call, and the phase is carried between calls so a steady
 * tone continues without a jump.
 */
#include "dudir/tone_generator.h"

#include <cmath>
#include <cstring>

namespace {
constexpr double kTwoPi = 2.0 * M_PI;
}

void ToneGenerator::render(std::int16_t* out, std::uint32_t frames) {
    if (!out || frames == 0) return;
    const bool playing = isPlaying();
    const std::int32_t waveform = this->waveform();
    if (!playing || waveform < 0 || waveform > 3) {
        std::memset(out, 0, static_cast<std::size_t>(frames) * 2 * sizeof(std::int16_t));
        return;
    }
    const double f = frequency();
    const double A = kAmplitude;
    double p = phase_;
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::int16_t value = 0;
        switch (waveform) {
            case 0:
                value = static_cast<std::int16_t>(std::sin(p) * A);
                p += f * kTwoPi / kSampleRate;
                // One subtraction is enough while the frequency stays below the sample rate.
                if (p > kTwoPi) p -= kTwoPi;
                break;
            // The phase has period 2 here: 0 gives the positive peak, 0.5 zero and 1 the negative
            // peak.
            case 1:
                value = static_cast<std::int16_t>(
                    (2.0 * std::fabs(p - 2.0 * std::trunc(p / 2.0) - 1.0) - 1.0) * A);
                p += 2.0 * f / kSampleRate;
                break;
            // A sawtooth of period 1: phase 0.25 gives half the amplitude, and at 0.5 it drops
            // from top to bottom.
            case 2:
                value = static_cast<std::int16_t>(2.0 * (p - std::trunc(p + 0.5)) * A);
                p += f / kSampleRate;
                break;
            case 3:
                value = std::sin(p) >= 0.0 ? 30000 : -30000;
                p += f * kTwoPi / kSampleRate;
                if (p > kTwoPi) p -= kTwoPi;
                break;
        }
        out[2 * i] = value;
        out[2 * i + 1] = value;
    }
    phase_ = p;
}
