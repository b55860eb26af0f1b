// The YIN detector: exact agreement with the plain algorithm, and the pitches it finds.
#include "dudir/yin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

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

// The difference function written plainly, one lag at a time, each sum in sample order.
std::vector<float> plainDifference(const std::vector<std::int16_t>& x, int half) {
    std::vector<float> d(size_t(half), 0.0f);
    for (int tau = 0; tau < half; ++tau)
        for (int i = 0; i < half; ++i) {
            const float delta = static_cast<float>(x[size_t(i)] - x[size_t(i + tau)]);
            d[size_t(tau)] += delta * delta;
        }
    return d;
}

struct Signal {
    std::string name;
    std::vector<std::int16_t> samples;  // 3002 of them: every window size below fits
};

// Tuner windows (divided by 64) and raw 16-bit ones, whose squared differences are too large to be
// exact as floats.
std::vector<Signal> signalTable() {
    const std::size_t n = 3002;
    std::vector<Signal> t;
    std::mt19937 rng(29);
    for (double hz : {41.2, 146.83, 440.0, 2093.0})
        for (double amplitude : {300.0, 16000.0, 32767.0})
            t.push_back({"sine " + std::to_string(hz) + " Hz at " + std::to_string(amplitude) + " / 64",
                         scaled(sine(hz, amplitude, n, hz / 3))});
    t.push_back({"raw sine 440 Hz at 32767", sine(440.0, 32767, n)});
    t.push_back({"raw sine 98 Hz at 3000", sine(98.0, 3000, n, 0.4)});
    std::vector<std::int16_t> white(n), wide(n);
    for (auto& v : white) v = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-512, 511)(rng));
    for (auto& v : wide)
        v = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
    t.push_back({"white noise / 64", white});
    t.push_back({"raw white noise, full range", wide});
    t.push_back({"silence", std::vector<std::int16_t>(n, 0)});
    t.push_back({"dc", std::vector<std::int16_t>(n, -512)});
    // A sine driven far past full scale: clipped to a square.
    auto square = sine(220.0, 16000, n);
    for (auto& v : square) v = v >= 0 ? 32767 : -32768;
    t.push_back({"raw clipped square 220 Hz", square});
    t.push_back({"clipped square 220 Hz / 64", scaled(square)});
    // The largest span whose squares are still exact, and the first that is not.
    std::vector<std::int16_t> edge(n), past(n);
    for (std::size_t i = 0; i < n; ++i) {
        edge[i] = static_cast<std::int16_t>(i % 7 == 0 ? 2048 : (i % 5 == 0 ? -2048 : int(i % 97) - 48));
        past[i] = static_cast<std::int16_t>(i % 7 == 0 ? 2049 : (i % 5 == 0 ? -2048 : int(i % 97) - 48));
    }
    t.push_back({"span 4096", edge});
    t.push_back({"span 4097", past});
    return t;
}

// Window sizes: the tuner's, odd ones, and halves on both sides of every lag block width.
const int kWindowSizes[] = {4, 5, 62, 64, 66, 126, 128, 130, 254, 256, 258, 3000, 3001};

TEST(Yin, EveryKernelSumsExactlyAsThePlainLoop) {
    const auto kernels = yin_detail::availableDifferenceKernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.back().name, "baseline");
    for (const auto& signal : signalTable()) {
        const auto [lo, hi] = std::minmax_element(signal.samples.begin(), signal.samples.end());
        for (int size : kWindowSizes) {
            const int half = size / 2;
            const auto expected = plainDifference(signal.samples, half);
            // The samples as the detector holds them, with the tail the kernels may read.
            std::vector<float> x(size_t(2 * half + yin_detail::kLagBlock), 12345.0f);
            for (int i = 0; i < 2 * half; ++i) x[size_t(i)] = signal.samples[size_t(i)];
            const float span = static_cast<float>(*hi - *lo);
            for (const auto& k : kernels) {
                if (k.fusesSquare && span > yin_detail::kExactSquareSpan) continue;
                std::vector<float> d(size_t(half) + 1, -7.0f);  // one past the end must stay untouched
                k.fn(x.data(), half, d.data(), 0, half);
                ASSERT_EQ(std::memcmp(d.data(), expected.data(), expected.size() * sizeof(float)), 0)
                    << k.name << ", " << signal.name << ", window " << size;
                ASSERT_EQ(d.back(), -7.0f) << k.name << " wrote past the lags, window " << size;
            }
            std::vector<float> d(static_cast<size_t>(half));
            yin_detail::difference(x.data(), half, d.data());
            ASSERT_EQ(std::memcmp(d.data(), expected.data(), expected.size() * sizeof(float)), 0)
                << "chosen kernel, " << signal.name << ", window " << size;
        }
    }
}

TEST(Yin, WholeEstimateBitIdenticalOverTheTable) {
    Yin yin;
    for (const auto& signal : signalTable())
        for (int size : kWindowSizes) {
            // One detector for every size: it reallocates when the size changes.
            Yin_init(&yin, static_cast<std::int16_t>(size), 0.05f);
            const float a = Yin_getPitch(&yin, signal.samples.data());
            const float pa = Yin_getProbability(&yin);
            float pb = 0;
            const float b = scalarYin(signal.samples.data(), size, 0.05f, &pb);
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0)
                << signal.name << ", window " << size << ": " << a << " vs " << b;
            ASSERT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0) << signal.name << ", window " << size;
        }
    Yin_free(&yin);
}

// Tones across the whole range and beyond it, plain and rich in harmonics, and what is no tone: the
// estimate, which sums the lags only as far as its search needs them, gives bit for bit what the
// plain algorithm gives after summing all 1500 (172.5 and 345.9 Hz have their dips where two blocks
// of lags meet).
std::vector<Signal> toneTable() {
    std::vector<Signal> t;
    for (double hz : {29.14,  29.5,    30.87,  41.2,   55.0,   110.0,  146.83, 172.5,   220.0,
                      293.66, 345.9,   440.0,  600.0,  880.0,  1318.5, 1760.0, 2093.0,  2637.0,
                      3136.0, 3951.07, 4698.6, 5274.0, 5919.9, 6644.9, 8000.0, 10000.0, 15000.0}) {
        t.push_back({"sine " + std::to_string(hz), scaled(sine(hz, 16000, 3002, hz / 5))});
        // The same pitch with its second to fifth harmonics, each half the one before.
        std::vector<std::int16_t> rich(3002);
        for (std::size_t i = 0; i < rich.size(); ++i) {
            double v = 0, a = 1;
            for (int k = 1; k <= 5 && k * hz < 20000; ++k, a /= 2)
                v += a * std::sin(2 * M_PI * k * hz * double(i) / 44100.0);
            rich[i] = static_cast<std::int16_t>(std::lround(8000 * v) / 64);
        }
        t.push_back({"harmonics " + std::to_string(hz), rich});
    }
    std::mt19937 rng(3);
    std::vector<std::int16_t> white(3002);
    for (auto& v : white) v = static_cast<std::int16_t>(std::uniform_int_distribution<int>(-512, 511)(rng));
    t.push_back({"white noise", white});
    t.push_back({"silence", std::vector<std::int16_t>(3002, 0)});
    return t;
}

TEST(Yin, StoppingAtTheChosenLagGivesWhatAllLagsGive) {
    Yin yin;
    Yin_init(&yin, 3000, 0.05f);
    for (const auto& signal : toneTable()) {
        Yin_init(&yin, 3000, 0.05f);
        const float a = Yin_getPitch(&yin, signal.samples.data());
        const float pa = Yin_getProbability(&yin);
        float pb = 0;
        const float b = scalarYin(signal.samples.data(), 3000, 0.05f, &pb);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << signal.name << ": " << a << " vs " << b;
        EXPECT_EQ(std::memcmp(&pa, &pb, sizeof pa), 0) << signal.name << ": " << pa << " vs " << pb;
    }
    Yin_free(&yin);
}

TEST(Yin, LagsPastTheChosenBlockAreNeverSummed) {
    // Yin_init clears the lags; those the search never needed stay cleared.
    struct Case {
        double hz;
        std::int32_t summed;  // lags summed: the first ones alone, then whole blocks up to the chosen
                              // lag's right neighbour
    } cases[] = {{4186.0, yin_detail::kFirstLags},
                 {1318.5, yin_detail::kFirstLags + yin_detail::kLagBlock},
                 {440.0, yin_detail::kFirstLags + yin_detail::kLagBlock},
                 {110.0, yin_detail::kFirstLags + 3 * yin_detail::kLagBlock}};
    Yin yin;
    for (const auto& c : cases) {
        Yin_init(&yin, 3000, 0.05f);
        const auto s = scaled(sine(c.hz, 16000, 3000));
        EXPECT_LT(std::fabs(cents(Yin_getPitch(&yin, s.data()), c.hz)), 0.5) << c.hz;
        EXPECT_NE(yin.yinBuffer[c.summed - 1], 0.0f) << c.hz;
        for (std::int32_t tau = c.summed; tau < 1500; ++tau)
            ASSERT_EQ(yin.yinBuffer[tau], 0.0f) << c.hz << " Hz: lag " << tau << " was summed";
    }
    Yin_free(&yin);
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
