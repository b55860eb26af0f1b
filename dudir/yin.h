#pragma once
// The YIN pitch detector over signed 16-bit samples at 44 100 Hz: the difference function, the
// cumulative mean normalisation, the absolute threshold with a walk to the local minimum, and a
// parabolic refinement of the lag. The difference buffer is allocated by the first Yin_init and
// reused by every later one (call Yin_free when the detector is no longer needed).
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
// The most lags a kernel sums side by side.
inline constexpr std::int32_t kLagBlock = 128;
// Samples (whole numbers) at most this far apart have squared differences exact as floats.
inline constexpr float kExactSquareSpan = 4096.0f;

// d[tau] = sum over i < half of (x[i] - x[i + tau])^2 for tau < half, each sum in sample order.
// x holds whole numbers in the 16-bit range and at least 2 * half + kLagBlock floats (the tail is
// read but does not count).
void difference(const float* x, std::int32_t half, float* d);
// The same, told the span (largest minus smallest) of x[0 .. 2 * half).
void differenceOfSpan(const float* x, std::int32_t half, float* d, float span);

using DifferenceFn = void (*)(const float* x, std::int32_t half, float* d);
struct DifferenceKernel {
    const char* name;
    DifferenceFn fn;
    bool fusesSquare;  // valid only for samples within kExactSquareSpan of each other
};
// The kernels this processor can run, fastest first; difference uses the first that fits.
std::vector<DifferenceKernel> availableDifferenceKernels();
}  // namespace yin_detail
