// The pitch of a recorded reference tone, measured near the note it was recorded as: sines and
// decaying harmonic tones a little off their note read to a tenth of a cent (the bright ones are
// the hardest: the dip of a short period is not quite a parabola); no clear tone within a semitone
// reads as nothing.
#include "dudir/reference_tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double kRate = 44100;

// Interleaved stereo: `hz` with `harmonics` partials (1/k amplitude), decaying by `decay` per second
// from a 5 ms fade-in, `seconds` long; the right channel silent (only the left is read).
std::vector<std::int16_t> tone(double hz, int harmonics, double decay, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<std::int16_t> out(2 * frames, 0);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0;
        for (int k = 1; k <= harmonics; ++k) v += std::sin(2 * M_PI * hz * k * t) / k;
        v *= 12000 * std::exp(-decay * t) * std::min(1.0, t / 0.005);
        out[2 * i] = static_cast<std::int16_t>(std::lround(v));
    }
    return out;
}

double cents(double hz, double reference) {
    return 1200 * std::log2(hz / reference);
}

}  // namespace

TEST(ReferenceTone, TonesNearTheirNoteReadTheirOwnPitch) {
    struct Case {
        const char* what;
        double nominal, hz;
        int harmonics;
        double decay, seconds;
    } cases[] = {
        {"B0 sine 0.6 cents flat", 30.8677, 30.8677 * std::exp2(-0.6 / 1200), 1, 0, 3},
        {"E2 pluck-like, 8 cents flat", 82.4069, 82.4069 * std::exp2(-8 / 1200.0), 8, 1.5, 3},
        {"A4 sine 40 cents sharp", 440, 440 * std::exp2(40 / 1200.0), 1, 0, 1},
        {"E5 bright and decaying, exact", 659.255, 659.255, 12, 3, 2},
        {"a short tone: 8 periods of B0 after the attack", 30.8677, 30.8677, 3, 0, 0.1 + 9 / 30.8677 + 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto samples = tone(c.hz, c.harmonics, c.decay, c.seconds);
        const auto hz = reference_tone::measuredPitch(samples.data(), samples.size() / 2, c.nominal);
        ASSERT_TRUE(hz.has_value());
        EXPECT_NEAR(cents(*hz, c.hz), 0.0, 0.15) << *hz;
    }
}

TEST(ReferenceTone, NoClearToneWithinASemitoneReadsAsNothing) {
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0, 8000);
    std::vector<std::int16_t> noise(2 * 44100);
    for (auto& s : noise) s = static_cast<std::int16_t>(std::clamp(gauss(random), -32768.0, 32767.0));
    const std::vector<std::int16_t> silence(2 * 44100, 0);
    const auto wholeToneAway = tone(110 * std::exp2(2 / 12.0), 4, 1, 2);
    const auto tooShort = tone(30.8677, 3, 0, 0.25);
    struct Case {
        const char* what;
        const std::vector<std::int16_t>* samples;
        double nominal;
    } cases[] = {
        {"silence", &silence, 110},
        {"noise", &noise, 110},
        {"a tone a whole step above its note", &wholeToneAway, 110},
        {"fewer than eight periods after the attack", &tooShort, 30.8677},
        {"no note", &wholeToneAway, 0},
        {"a note beyond reach", &wholeToneAway, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(reference_tone::measuredPitch(c.samples->data(), c.samples->size() / 2, c.nominal));
    }
    EXPECT_FALSE(reference_tone::measuredPitch(nullptr, 0, 110));
}
