// YIN: our estimate (vectorised across lags, bit-identical to the plain loop) beside libaubio's
// aubio_pitchyin_do on the same 3000-sample window with the same 1500 lags, and the plain scalar
// loop; the difference function alone in each kernel the processor can run; then the recorder
// callback's cost per 1024-frame buffer and one whole measurement with a new buffer of audio before
// each, as in the running application. The estimates are timed beside aubio's from E2 (82.4 Hz) to
// C8 (4186 Hz), the measurements on an A2 (110 Hz), an A4 (440 Hz) and an E6 (1318.5 Hz): the
// estimate stops at the lag it chooses, so its cost depends on the pitch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#define AUBIO_UNSTABLE 1
#include <aubio/aubio.h>
#include <aubio/pitch/pitchyin.h>

#include "dudir/dudir.h"
#include "dudir/yin.h"
#include "tests/dudir/tuner_test_util.h"

namespace {

// The benchmarks' argument: a tone's pitch in tenths of a hertz.
double pitchOf(const benchmark::State& state) {
    return static_cast<double>(state.range(0)) / 10.0;
}

// A tone as the tuner sees it: 16-bit samples divided by 64 (an A2 string, 110 Hz, unless told).
std::vector<std::int16_t> window(double hz = 110.0) {
    auto s = tunertest::sine(hz, 16000, 3000);
    for (auto& v : s) v = static_cast<std::int16_t>(v / 64);
    return s;
}

void BM_OurYin(benchmark::State& state) {
    const auto x = window(pitchOf(state));
    Yin yin;
    for (auto _ : state) {
        Yin_init(&yin, 3000, 0.05f);
        benchmark::DoNotOptimize(Yin_getPitch(&yin, x.data()));
    }
    Yin_free(&yin);
}

// The difference function alone, for each kernel this processor can run.
void differenceKernel(benchmark::State& state, yin_detail::DifferenceFn fn) {
    const auto w = window();
    std::vector<float> x(3000 + 2 * yin_detail::kLagBlock, 0.0f), d(1500);
    for (int i = 0; i < 3000; ++i) x[size_t(i)] = w[size_t(i)];
    for (auto _ : state) {
        fn(x.data(), 1500, d.data(), 0, 1500);
        benchmark::DoNotOptimize(d.data());
    }
}
const bool kernelsRegistered = [] {
    for (const auto& k : yin_detail::availableDifferenceKernels())
        benchmark::RegisterBenchmark((std::string("BM_Difference/") + k.name).c_str(), differenceKernel, k.fn)
            ->Repetitions(12)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMicrosecond);
    return true;
}();

void BM_PlainScalarYin(benchmark::State& state) {
    const auto x = window(pitchOf(state));
    float p;
    for (auto _ : state) benchmark::DoNotOptimize(tunertest::scalarYin(x.data(), 3000, 0.05f, &p));
}

// aubio stops at the first lag whose normalised difference falls below its tolerance; with the
// tolerance at 0 it computes all 1500 lags, as ours always does.
void aubioYin(benchmark::State& state, float tolerance) {
    const auto x = window(pitchOf(state));
    fvec_t* in = new_fvec(3000);
    for (int i = 0; i < 3000; ++i) in->data[i] = static_cast<smpl_t>(x[size_t(i)]);
    fvec_t* out = new_fvec(1);
    aubio_pitchyin_t* yin = new_aubio_pitchyin(3000);
    aubio_pitchyin_set_tolerance(yin, tolerance);
    for (auto _ : state) {
        aubio_pitchyin_do(yin, in, out);
        benchmark::DoNotOptimize(out->data[0]);
    }
    del_aubio_pitchyin(yin);
    del_fvec(in);
    del_fvec(out);
}
void BM_AubioYinAllLags(benchmark::State& state) {
    aubioYin(state, 0.0f);
}
void BM_AubioYinStopsEarly(benchmark::State& state) {
    aubioYin(state, 0.15f);
}

void BM_RecorderCallback1024(benchmark::State& state) {
    Dudir tuner(Dudir::Options{false});
    auto tone = tunertest::sine(440.0, 16000, 1024);
    std::vector<std::int16_t> buffer(1024);
    for (auto _ : state) {
        std::memcpy(buffer.data(), tone.data(), 2048);
        tuner.recordSamples(buffer.data(), 2048);
    }
}

class Discard : public DudirDelegate {
  public:
    void didFinishYinTune(float f, float, bool) override { benchmark::DoNotOptimize(f); }
};

// A whole measurement (the level gate, ten estimates, the median) as in the running application: a
// new 1024-frame buffer of the tone arrives between two measurements, so each one starts from a
// window it has not seen (the buffer's copy is counted). Without it every measurement after the
// first would find the input stopped and report silence at once.
void BM_Measurement(benchmark::State& state) {
    Dudir tuner(Dudir::Options{false});
    const auto tone = tunertest::sine(pitchOf(state), 16000, 64 * 1024);
    tunertest::feed(tuner, tone, 0, 4 * 1024);
    auto delegate = std::make_shared<Discard>();
    tuner.setDudirDelegate(delegate);
    std::size_t pos = 4 * 1024;
    for (auto _ : state) {
        tunertest::feed(tuner, tone, pos, 1024);
        pos = pos + 2048 >= tone.size() ? 0 : pos + 1024;
        tuner.performYinBGWrapper();
    }
}

#define REPEATED ->Repetitions(12)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)
#define PITCHES ->Arg(1100)->Arg(4400)->Arg(13185)
// E2, A2, A3, A4, E6, E7 and C8: the estimate stops at the lag it chooses, and periods under 25
// samples (E7, C8) are searched again on the quarter-sample grid.
#define ALL_PITCHES ->Arg(824)->Arg(1100)->Arg(2200)->Arg(4400)->Arg(13185)->Arg(26370)->Arg(41860)
BENCHMARK(BM_OurYin) ALL_PITCHES REPEATED;
BENCHMARK(BM_AubioYinAllLags) PITCHES REPEATED;
BENCHMARK(BM_AubioYinStopsEarly) ALL_PITCHES REPEATED;
BENCHMARK(BM_PlainScalarYin) PITCHES REPEATED;
BENCHMARK(BM_RecorderCallback1024) REPEATED;
BENCHMARK(BM_Measurement) PITCHES REPEATED;

}  // namespace

BENCHMARK_MAIN();
