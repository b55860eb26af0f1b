// The reference-tone generator behind the render callback.
#include "dudir/tone_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Drives the reference-tone generator directly and checks the 16-bit stereo samples it renders. A
// test sets waveform, frequency and playing state, may place the phase by hand, then renders a few
// frames and compares them with values worked out from the waveform. The phase lives in the
// generator and carries over from one render to the next, so the order of calls matters. The
// buffer starts with a nonzero filler, so samples the generator fails to write do not pass for
// silence.
std::vector<std::int16_t> render(ToneGenerator& g, std::uint32_t frames) {
    std::vector<std::int16_t> out(frames * 2, 12345);
    g.render(out.data(), frames);
    return out;
}

void play(ToneGenerator& g, int waveform, float hz) {
    g.setWaveform(waveform);
    g.setFrequency(hz);
    g.setPlaying(true);
}

TEST(ToneGenerator, SineStepsThePhaseAndWrapsBelowTwoPi) {
    ToneGenerator g;
    play(g, 0, 1000.0f);
    auto out = render(g, 1);
    EXPECT_EQ(out[0], 0);
    // The first sample uses the phase before it advances, hence 0 above; one step is then 2 * pi *
    // 1000 / 44100 = 0.142476.
    EXPECT_NEAR(g.phase(), 0.142476, 1e-6);
    out = render(g, 44100);
    for (size_t i = 0; i < out.size(); i += 2) {
        ASSERT_LE(std::abs(out[i]), 30000);
        ASSERT_EQ(out[i], out[i + 1]);
    }
    EXPECT_LE(g.phase(), 2 * M_PI);
    EXPECT_GE(g.phase(), 0.0);
}

TEST(ToneGenerator, ValuesTruncateTowardZero) {
    // sin(p) * 30000 = +-29999.7 at these phases.
    const double p = std::asin(29999.7 / 30000.0);
    // The second phase gives -29999.7, which tells truncation from rounding down: the latter would
    // yield -30000.
    for (double phase : {p, M_PI + p}) {
        ToneGenerator g;
        play(g, 0, 0.0f);
        g.setPhaseForTesting(phase);
        auto out = render(g, 1);
        EXPECT_EQ(std::abs(out[0]), 29999) << phase;
    }
}

TEST(ToneGenerator, WaveformShapes) {
    struct Case {
        int waveform;
        double phase;
        std::int16_t value;
    } cases[] = {
        {1, 0.0, 30000}, {1, 1.0, -30000}, {1, 2.0, 30000},    {1, 0.5, 0},  // triangle in half-periods
        {2, 0.0, 0},     {2, 0.25, 15000}, {2, -0.49, -29400},               // sawtooth in periods
        {3, 0.0, 30000}, {3, 1.0, 30000},  {3, 4.0, -30000},                 // square: sign of the sine
    };
    for (const auto& c : cases) {
        ToneGenerator g;
        // At 0 Hz the phase does not move, so the sample belongs to the phase set by hand.
        play(g, c.waveform, 0.0f);
        g.setPhaseForTesting(c.phase);
        EXPECT_EQ(render(g, 1)[0], c.value) << "waveform " << c.waveform << " phase " << c.phase;
    }
    ToneGenerator saw;
    play(saw, 2, 441.0f);
    auto out = render(saw, 1000);
    auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    // At 441 Hz a period is 100 samples and a step 60000 / 100 = 600, so some sample must fall
    // within 1000 of each end.
    EXPECT_LE(*lo, -29000);
    EXPECT_GE(*hi, 29000);
    ToneGenerator square;
    play(square, 3, 440.0f);
    for (auto v : render(square, 2048)) ASSERT_TRUE(v == 30000 || v == -30000);
}

TEST(ToneGenerator, SilenceWhenStoppedOrUnknownWaveform) {
    ToneGenerator g;
    g.setFrequency(440);
    for (auto v : render(g, 64)) ASSERT_EQ(v, 0);
    ToneGenerator odd;
    play(odd, 7, 440.0f);
    for (auto v : render(odd, 64)) ASSERT_EQ(v, 0);
}

TEST(ToneGenerator, PhaseRunsOnAcrossCallsAndWaveformChanges) {
    for (int waveform : {0, 1, 2, 3}) {
        ToneGenerator one, two;
        play(one, waveform, 523.25f);
        play(two, waveform, 523.25f);
        auto whole = render(one, 1024);
        auto first = render(two, 512);
        auto second = render(two, 512);
        first.insert(first.end(), second.begin(), second.end());
        // A phase restarted or stepped twice at the call boundary would make the second half
        // differ.
        EXPECT_EQ(whole, first) << waveform;
    }
    ToneGenerator g;
    play(g, 0, 1000.0f);
    render(g, 3);
    const double p = g.phase();
    g.setWaveform(1);
    auto out = render(g, 1);
    // The phase is kept as a number but read in the triangle's half-periods: three sine steps
    // leave p = 0.4274, which gives 0.1451 * 30000, truncated to 4354.
    EXPECT_EQ(out[0], static_cast<std::int16_t>((2.0 * std::fabs(p - 2.0 * std::trunc(p / 2.0) - 1.0) - 1.0) *
                                                30000.0));
}

}  // namespace
