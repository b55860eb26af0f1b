#pragma once
// The YIN pitch detector over signed 16-bit samples at 44 100 Hz: the difference function, the
// cumulative mean normalisation, the absolute threshold with a walk to the local minimum, and a
// parabolic refinement of the lag. The difference buffer is allocated by the first Yin_init and
// reused by every later one (call Yin_free when the detector is no longer needed).
#include <cstdint>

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
// d[tau] = sum over i < half of (x[i] - x[i + tau])^2 for tau < half, each sum in sample order.
// x must hold at least 2 * half + kLagBlock floats (the tail is read but does not count).
void difference(const float* x, std::int32_t half, float* d);
inline constexpr std::int32_t kLagBlock = 32;
}  // namespace yin_detail
