#include "dudir/yin.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/fatal.h"

namespace yin_detail {

namespace {
typedef float v8f __attribute__((vector_size(32)));
typedef float v8fu __attribute__((vector_size(32), aligned(4)));
}  // namespace

// Each lag keeps its own accumulator, fed in sample order, so the sums are bit-identical to the
// plain loop; the vector lanes only run several lags side by side. This file is compiled without
// floating-point contraction, so no multiply-add is fused.
__attribute__((always_inline)) inline void differenceBody(const float* x, std::int32_t half, float* d) {
    for (std::int32_t tau0 = 0; tau0 < half; tau0 += kLagBlock) {
        v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (std::int32_t i = 0; i < half; ++i) {
            const float xi = x[i];
            const v8f b = {xi, xi, xi, xi, xi, xi, xi, xi};
            const float* p = x + i + tau0;
            const v8f d0 = b - *reinterpret_cast<const v8fu*>(p);
            const v8f d1 = b - *reinterpret_cast<const v8fu*>(p + 8);
            const v8f d2 = b - *reinterpret_cast<const v8fu*>(p + 16);
            const v8f d3 = b - *reinterpret_cast<const v8fu*>(p + 24);
            a0 += d0 * d0;
            a1 += d1 * d1;
            a2 += d2 * d2;
            a3 += d3 * d3;
        }
        float out[kLagBlock];
        std::memcpy(out, &a0, 32);
        std::memcpy(out + 8, &a1, 32);
        std::memcpy(out + 16, &a2, 32);
        std::memcpy(out + 24, &a3, 32);
        const std::int32_t n = half - tau0 < kLagBlock ? half - tau0 : kLagBlock;
        std::memcpy(d + tau0, out, static_cast<std::size_t>(n) * sizeof(float));
    }
}

namespace {
using DifferenceFn = void (*)(const float*, std::int32_t, float*);
void differenceBaseline(const float* x, std::int32_t half, float* d) {
    differenceBody(x, half, d);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void differenceAvx2(const float* x, std::int32_t half, float* d) {
    differenceBody(x, half, d);
}
#endif
// Chosen once, on first use, from what the processor offers (no load-time resolver, which
// sanitizers cannot run).
DifferenceFn chooseDifference() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return differenceAvx2;
#endif
    return differenceBaseline;
}
}  // namespace

void difference(const float* x, std::int32_t half, float* d) {
    static const DifferenceFn fn = chooseDifference();
    fn(x, half, d);
}

float parabolicInterpolation(const float* d, std::int32_t half, std::int32_t tau) {
    const float s0 = d[tau - 1];
    const float s1 = d[tau];
    if (tau + 1 >= half) {
        // No right neighbour: never look past the end of the buffer.
        return s1 > s0 ? static_cast<float>(tau - 1) : static_cast<float>(tau);
    }
    const float s2 = d[tau + 1];
    const float denominator = 2 * (2 * s1 - s2 - s0);
    if (denominator == 0.0f) return static_cast<float>(tau);  // a flat spot has no vertex
    return static_cast<float>(tau) + (s2 - s0) / denominator;
}

}  // namespace yin_detail

void Yin_init(Yin* yin, std::int16_t bufferSize, float threshold) {
    DUDIR_ASSERT(yin != nullptr && bufferSize >= 4, "Yin_init");
    yin->bufferSize = bufferSize;
    yin->halfBufferSize = static_cast<std::int16_t>(bufferSize / 2);
    yin->probability = 0.0f;
    yin->threshold = threshold;
    const std::int32_t half = yin->halfBufferSize;
    if (yin->allocatedHalf != half) {
        std::free(yin->yinBuffer);
        std::free(yin->samples);
        yin->yinBuffer = static_cast<float*>(std::malloc(static_cast<std::size_t>(half) * sizeof(float)));
        // Room for a whole last block of lags past the samples.
        const std::size_t n = static_cast<std::size_t>(2 * half + 2 * yin_detail::kLagBlock);
        yin->samples = static_cast<float*>(std::calloc(n, sizeof(float)));
        DUDIR_ASSERT(yin->yinBuffer != nullptr && yin->samples != nullptr, "Yin_init");
        yin->allocatedHalf = half;
    }
    std::memset(yin->yinBuffer, 0, static_cast<std::size_t>(half) * sizeof(float));
}

float Yin_getPitch(Yin* yin, const std::int16_t* buffer) {
    DUDIR_ASSERT(yin != nullptr && yin->yinBuffer != nullptr && buffer != nullptr, "Yin_getPitch");
    const std::int32_t half = yin->halfBufferSize;
    float* d = yin->yinBuffer;
    float* x = yin->samples;
    // Only the first 2 * half samples take part (an odd buffer size leaves its last one out); the
    // difference of two samples is a small integer, exact as a float.
    for (std::int32_t i = 0; i < 2 * half; ++i) x[i] = static_cast<float>(buffer[i]);
    yin_detail::difference(x, half, d);

    d[0] = 1;
    float running = 0;
    for (std::int32_t tau = 1; tau < half; ++tau) {
        running += d[tau];
        d[tau] = d[tau] * (static_cast<float>(tau) / running);
    }

    std::int32_t tau = 2;
    for (; tau < half; ++tau) {
        if (d[tau] < yin->threshold) {
            while (tau + 1 < half && d[tau + 1] < d[tau]) ++tau;
            yin->probability = 1 - d[tau];
            break;
        }
    }
    if (tau == half || !(d[tau] < yin->threshold)) {
        yin->probability = 0;
        return -1.0f;
    }
    return 44100.0f / yin_detail::parabolicInterpolation(d, half, tau);
}

float Yin_getProbability(const Yin* yin) {
    return yin->probability;
}

void Yin_free(Yin* yin) {
    if (!yin) return;
    std::free(yin->yinBuffer);
    std::free(yin->samples);
    yin->yinBuffer = nullptr;
    yin->samples = nullptr;
    yin->allocatedHalf = 0;
}
