// The YIN detector: exact agreement with the plain algorithm, and the pitches it finds.
#include "dudir/yin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tuner_test_util.h"

namespace {

using tunertest::cents;
using tunertest::scalarYin;
using tunertest::sine;

std::vector<std::int16_t> scaled(std::vector<std::int16_t> s) {
    for (auto& v : s) v = static_cast<std::int16_t>(v / 64);
    return s;
}

float fastYin(const std::vector<std::int16_t>& x, float* probability) {
    Yin yin;
    Yin_init(&yin, 3000, 0.05f);
    const float f = Yin_getPitch(&yin, x.data());
    *probability = Yin_getProbability(&yin);
    Yin_free(&yin);
    return f;
}

TEST(Yin, BitIdenticalToThePlainAlgorithm) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 400.0);
    std::vector<std::vector<std::int16_t>> signals;
    for (double hz : {29.5, 55.0, 82.41, 110.0, 196.0, 329.63, 440.0, 1000.0, 1318.5, 4186.0})
        signals.push_back(scaled(sine(hz, 16000, 3000, hz / 7)));
    for (int k = 0; k < 4; ++k) {
        auto s = sine(146.83 * (k + 1), 9000, 3000);
        for (auto& v : s) v = static_cast<std::int16_t>(std::clamp(v + noise(rng), -32768.0, 32767.0));
        signals.push_back(scaled(s));
    }
    std::vector<std::int16_t> white(3000);
    for (auto& v : white) v = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-512, 511)(rng));
    signals.push_back(white);
    signals.push_back(std::vector<std::int16_t>(3000, 0));

    for (size_t k = 0; k < signals.size(); ++k) {
        float p1 = 0, p2 = 0;
        const float a = fastYin(signals[k], &p1);
        const float b = scalarYin(signals[k].data(), 3000, 0.05f, &p2);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "signal " << k << ": " << a << " vs " << b;
        EXPECT_EQ(std::memcmp(&p1, &p2, sizeof p1), 0) << "signal " << k;
    }
}

TEST(Yin, FindsPitchesOfSines) {
    struct Case {
        double hz;
        double expected;  // what the algorithm gives (close to hz)
    } cases[] = {{29.5, 29.5}, {82.41, 82.41}, {440.0, 440.02}, {1000.0, 1000.25}};
    for (const auto& c : cases) {
        float p;
        const float f = fastYin(scaled(sine(c.hz, 16000, 3000)), &p);
        EXPECT_LT(std::fabs(cents(f, c.hz)), 0.5) << c.hz << " Hz read " << f;
        EXPECT_NEAR(f, c.expected, 0.02 * c.expected / 100) << c.hz;
        EXPECT_GT(p, 0.95f);
    }
}

TEST(Yin, NoPitchInSilenceDcOrBelowTheLongestLag) {
    float p = 1;
    EXPECT_EQ(fastYin(std::vector<std::int16_t>(3000, 0), &p), -1.0f);
    EXPECT_EQ(p, 0.0f);
    EXPECT_EQ(fastYin(std::vector<std::int16_t>(3000, 300), &p), -1.0f);
    EXPECT_EQ(fastYin(scaled(sine(27.5, 16000, 3000)), &p), -1.0f);  // A0: lag 1604 > 1499
}

TEST(Yin, InterpolationAtTheLastLagNeverLooksPastTheEnd) {
    // Only 4 lags: the last one has no right neighbour.
    const float d[4] = {1.0f, 0.5f, 0.2f, 0.1f};
    EXPECT_EQ(yin_detail::parabolicInterpolation(d, 4, 3), 3.0f);
    const float e[4] = {1.0f, 0.5f, 0.01f, 0.02f};
    EXPECT_EQ(yin_detail::parabolicInterpolation(e, 4, 3), 2.0f);
    // Inside the buffer: the vertex of the parabola through three points.
    const float g[5] = {1.0f, 0.4f, 0.1f, 0.4f, 1.0f};
    EXPECT_FLOAT_EQ(yin_detail::parabolicInterpolation(g, 5, 2), 2.0f);
    // A flat spot has no vertex: the integer lag stands.
    const float h[5] = {1.0f, 0.1f, 0.1f, 0.1f, 1.0f};
    EXPECT_EQ(yin_detail::parabolicInterpolation(h, 5, 2), 2.0f);
}

TEST(Yin, ReusesOneDifferenceBuffer) {
    Yin yin;
    Yin_init(&yin, 3000, 0.05f);
    float* first = yin.yinBuffer;
    auto s = scaled(sine(440, 16000, 3000));
    for (int i = 0; i < 5; ++i) {
        Yin_init(&yin, 3000, 0.05f);
        EXPECT_GT(Yin_getPitch(&yin, s.data()), 0);
    }
    EXPECT_EQ(yin.yinBuffer, first);
    Yin_free(&yin);
}

}  // namespace
