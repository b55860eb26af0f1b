#pragma once
// The YIN pitch detector over signed 16-bit samples at 44 100 Hz: the difference function, the
// cumulative mean normalisation, the absolute threshold with a walk to the local minimum, and a
// parabolic refinement of the lag. The lags are summed only as far as the search needs them.
//
// Short periods are a few samples long, and whole lags miss them: a dip that falls between two lags
// stays above the threshold (the search then settles on two or three periods, an octave or a fifth
// low), and a parabola through the normalised difference at three lags a few samples apart reads
// sharp. So when the lag found is short (under kFineSearchBelow), the search is made again over
// the lags up to it in quarter samples, on copies of the samples moved by band-limited
// interpolation, and the vertex is taken on the raw difference; the first dip there is the period.
// Tones rich in high harmonics have narrow dips at any period: a dip at a half or a third of the
// period found is looked at the same way when the whole lags beside it come near.
// A minimum on the last lag is no period (the true one may lie beyond the lags): no pitch.
//
// The buffers are allocated by the first Yin_init and reused by every later one (call Yin_free when
// the detector is no longer needed).
#include <cstdint>
#include <vector>

struct Yin {
    std::int16_t bufferSize = 0;
    std::int16_t halfBufferSize = 0;
    float* yinBuffer = nullptr;  // halfBufferSize floats
    float probability = 0;
    float threshold = 0;
    // Working storage: the samples as floats, padded so whole blocks of lags can be summed.
    float* samples = nullptr;
    float* fineWork = nullptr;  // the shifted copies of the fine search
    float* sums = nullptr;      // the running sums of the difference, halfBufferSize floats
    std::int32_t allocatedHalf = 0;
};

void Yin_init(Yin* yin, std::int16_t bufferSize, float threshold);
// The pitch in Hz of bufferSize samples, or -1.0 when there is none.
float Yin_getPitch(Yin* yin, const std::int16_t* buffer);
float Yin_getProbability(const Yin* yin);
void Yin_free(Yin* yin);

namespace yin_detail {
// The lag refinement: around the integer lag `tau` of d[0..half-1].
float parabolicInterpolation(const float* d, std::int32_t half, std::int32_t tau);
// The most lags a kernel sums side by side; the search sums the first kFirstLags alone.
inline constexpr std::int32_t kLagBlock = 128;
inline constexpr std::int32_t kFirstLags = 32;
// Samples (whole numbers) at most this far apart have squared differences exact as floats.
inline constexpr float kExactSquareSpan = 4096.0f;

// d[tau] = sum over i < half of (x[i] - x[i + tau])^2 for tau < half, each sum in sample order.
// x holds whole numbers in the 16-bit range and at least 2 * half + kLagBlock floats (the tail is
// read but does not count).
void difference(const float* x, std::int32_t half, float* d);

// A kernel sums the lags [from, to) of d (from a multiple of kLagBlock, to at most half).
using DifferenceFn = void (*)(const float* x, std::int32_t half, float* d, std::int32_t from,
                              std::int32_t to);
struct DifferenceKernel {
    const char* name;
    DifferenceFn fn;
    bool fusesSquare;  // valid only for samples within kExactSquareSpan of each other
};
// The kernels this processor can run, fastest first; difference uses the first that fits.
std::vector<DifferenceKernel> availableDifferenceKernels();

// The fine search: over lags 2 .. tau + 1 in steps of 1 / kFineSteps, made when the whole lag tau
// found is at most kShortLag (a sine's dip is missed between whole lags only when its period is under
// 10 samples, and the search then settles on two or three periods). Longer lags found at a multiple
// of a missed dip are caught by the look at a half and a third of the period.
inline constexpr std::int32_t kShortLag = 24;
inline constexpr std::int32_t kFineSteps = 4;
inline constexpr std::int32_t kFineSearchBelow = kShortLag + 1;
// The floats of work storage finePeriod needs.
std::int32_t finePeriodWork(std::int32_t half);
// The period in samples (a fraction) of the first dip under `threshold` on the fine grid over the
// lags up to min(tau, kShortLag) + 1, and its probability; -1 when the grid holds no dip (or the
// window is too short for the interpolation). x: the 2 * half samples.
float finePeriod(const float* x, std::int32_t half, std::int32_t tau, float threshold, float* work,
                 float* probability);
// Whole lags whose normalised difference is under this may sit beside a dip missed between them.
inline constexpr float kLooseDip = 0.5f;
// The period in samples from the whole lag `tau` the search chose: the fine search for short lags,
// else the parabola through the normalised difference d; then a dip at a half or a third of it that
// fell between whole lags (looked at when d comes under kLooseDip beside it) takes its place. d and
// sums (the running sums of the raw difference, sums[t] over lags 1 .. t) are known up to tau + 1.
float refinePeriod(const float* x, std::int32_t half, std::int32_t tau, const float* d, const float* sums,
                   float threshold, float* work, float* probability);

// What makes the period found the note's own. A dip under kLooseThreshold can be a note whose own
// dip noise lifted over the threshold; the dips at the multiples of a noisy period are as deep as
// its own within kNoiseMargin.
inline constexpr float kLooseThreshold = 0.2f;
inline constexpr float kNoiseMargin = 0.06f;
// The dips at the multiples of a noisy period lie within twice the depth of the one found, plus this;
// under half of it, the dip found is clean.
inline constexpr float kNoiseFloor = 0.02f;
// The largest whole multiple of the note's period taken for a period (beyond it, a beat).
inline constexpr std::int32_t kMostMultiple = 9;
// The share of the window's power a note's first harmonics hold at least.
inline constexpr double kHarmonicShare = 0.2;
// The power off the harmonics of a whole fraction of the period found, beside the power on them,
// under which the fraction is the period: with dips at all its multiples, and without.
inline constexpr double kStrayPower = 0.15;
inline constexpr double kMissingPower = 0.05;
// The period found (refined, from the whole lag tau) checked against its whole fractions: the
// shortest fraction that dips, and on whose harmonics lies nearly all the power (or most of it, when
// the difference dips at all its multiples as deep as at tau within the noise's margin), is the
// period; a dip at a tenth of the period or less with no power on the period's first harmonics makes
// it a beat, and the early dip is the period when it is clear and repeats, else there is none (-1).
// d and sums are known up to `known`.
float ownPeriod(const float* x, std::int32_t half, std::int32_t tau, float period, const float* d,
                const float* sums, std::int32_t known, float* work, float* probability);
// With no dip under the threshold: the first dip under kLooseThreshold, when its next multiples
// repeat it, checked as ownPeriod checks; else -1. Every lag of d is known.
float loosePeriod(const float* x, std::int32_t half, const float* d, const float* sums, float* work,
                  float* probability);
// False when the minimum at tau lies so near the last lag that the difference may still be falling
// past it (the period lies beyond the lags).
bool periodInsideTheLags(const float* d, std::int32_t half, std::int32_t tau);
}  // namespace yin_detail
