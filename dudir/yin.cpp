#include "dudir/yin.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/foundation/fatal.h"

namespace yin_detail {

namespace {

typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));

// Stores the sums of one block of lags, leaving out those at or past `half`.
template <typename V, int kChains>
__attribute__((always_inline)) inline void storeBlock(const V (&sums)[kChains], std::int32_t tau0,
                                                      std::int32_t half, float* d) {
    constexpr std::int32_t kBlock = static_cast<std::int32_t>(sizeof(V) / sizeof(float)) * kChains;
    float out[kBlock];
    std::memcpy(out, sums, sizeof out);
    const std::int32_t n = half - tau0 < kBlock ? half - tau0 : kBlock;
    std::memcpy(d + tau0, out, static_cast<std::size_t>(n) * sizeof(float));
}

// Each lag keeps its own accumulator, fed in sample order, so every sum is bit-identical to the
// plain loop; the vector lanes only run several lags side by side, and kChains vectors of lags
// are summed at once so that the additions of one do not wait for those of the previous. This
// file is compiled without floating-point contraction: the square and the sum round separately.
template <typename V, int kChains>
__attribute__((always_inline)) inline void multiplyAdd(const float* x, std::int32_t half, float* d) {
    constexpr std::int32_t kWidth = static_cast<std::int32_t>(sizeof(V) / sizeof(float));
    static_assert(kWidth * kChains <= kLagBlock);
    for (std::int32_t tau0 = 0; tau0 < half; tau0 += kWidth * kChains) {
        V sums[kChains] = {};
        for (std::int32_t i = 0; i < half; ++i) {
            const float xi = x[i];
            const float* p = x + i + tau0;
            for (int c = 0; c < kChains; ++c) {
                V lagged;
                std::memcpy(&lagged, p + c * kWidth, sizeof lagged);
                const V delta = xi - lagged;
                sums[c] += delta * delta;
            }
        }
        storeBlock<V, kChains>(sums, tau0, half, d);
    }
}

void differenceBaseline(const float* x, std::int32_t half, float* d) {
    multiplyAdd<v4f, 8>(x, half, d);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void differenceAvx2(const float* x, std::int32_t half, float* d) {
    multiplyAdd<v8f, 8>(x, half, d);
}

__attribute__((target("avx512f"))) void differenceAvx512(const float* x, std::int32_t half, float* d) {
    multiplyAdd<v16f, 8>(x, half, d);
}

// The same sums with the square fused into the addition. A fused multiply-add rounds once, after
// adding the exact product; when the product is exact anyway (a square of at most 2^24) that is
// the very rounding of the separate addition, so the sums stay bit-identical. Used only when no
// two samples are more than kExactSquareSpan apart.
template <int kChains>
__attribute__((target("avx2,fma"))) void fusedAvx2(const float* x, std::int32_t half, float* d) {
    static_assert(8 * kChains <= kLagBlock);
    for (std::int32_t tau0 = 0; tau0 < half; tau0 += 8 * kChains) {
        __m256 sums[kChains];
        for (int c = 0; c < kChains; ++c) sums[c] = _mm256_setzero_ps();
        for (std::int32_t i = 0; i < half; ++i) {
            const __m256 xi = _mm256_set1_ps(x[i]);
            const float* p = x + i + tau0;
            for (int c = 0; c < kChains; ++c) {
                const __m256 delta = _mm256_sub_ps(xi, _mm256_loadu_ps(p + 8 * c));
                sums[c] = _mm256_fmadd_ps(delta, delta, sums[c]);
            }
        }
        float out[8 * kChains];
        for (int c = 0; c < kChains; ++c) _mm256_storeu_ps(out + 8 * c, sums[c]);
        const std::int32_t n = half - tau0 < 8 * kChains ? half - tau0 : 8 * kChains;
        std::memcpy(d + tau0, out, static_cast<std::size_t>(n) * sizeof(float));
    }
}

template <int kChains>
__attribute__((target("avx512f"))) void fusedAvx512(const float* x, std::int32_t half, float* d) {
    static_assert(16 * kChains <= kLagBlock);
    for (std::int32_t tau0 = 0; tau0 < half; tau0 += 16 * kChains) {
        __m512 sums[kChains];
        for (int c = 0; c < kChains; ++c) sums[c] = _mm512_setzero_ps();
        for (std::int32_t i = 0; i < half; ++i) {
            const __m512 xi = _mm512_set1_ps(x[i]);
            const float* p = x + i + tau0;
            for (int c = 0; c < kChains; ++c) {
                const __m512 delta = _mm512_sub_ps(xi, _mm512_loadu_ps(p + 16 * c));
                sums[c] = _mm512_fmadd_ps(delta, delta, sums[c]);
            }
        }
        float out[16 * kChains];
        for (int c = 0; c < kChains; ++c) _mm512_storeu_ps(out + 16 * c, sums[c]);
        const std::int32_t n = half - tau0 < 16 * kChains ? half - tau0 : 16 * kChains;
        std::memcpy(d + tau0, out, static_cast<std::size_t>(n) * sizeof(float));
    }
}
#endif

struct Chosen {
    DifferenceFn separate;  // any samples
    DifferenceFn fused;     // samples within kExactSquareSpan of each other
};

// Chosen once, on first use, from what the processor offers (no load-time resolver, which
// sanitizers cannot run): the first kernel of each kind in availableDifferenceKernels' order.
Chosen choose() {
    Chosen chosen{nullptr, nullptr};
    for (const auto& k : availableDifferenceKernels()) {
        if (!k.fusesSquare && !chosen.separate) chosen.separate = k.fn;
        if (!chosen.fused) chosen.fused = k.fn;
    }
    return chosen;
}

}  // namespace

std::vector<DifferenceKernel> availableDifferenceKernels() {
    std::vector<DifferenceKernel> kernels;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        kernels.push_back({"avx512-fma", fusedAvx512<8>, true});
        kernels.push_back({"avx512", differenceAvx512, false});
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        kernels.push_back({"avx2-fma", fusedAvx2<8>, true});
    if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", differenceAvx2, false});
#endif
    kernels.push_back({"baseline", differenceBaseline, false});
    return kernels;
}

void differenceOfSpan(const float* x, std::int32_t half, float* d, float span) {
    static const Chosen chosen = choose();
    (span <= kExactSquareSpan ? chosen.fused : chosen.separate)(x, half, d);
}

void difference(const float* x, std::int32_t half, float* d) {
    float lo = 0, hi = 0;
    for (std::int32_t i = 0; i < 2 * half; ++i) {
        lo = i == 0 || x[i] < lo ? x[i] : lo;
        hi = i == 0 || x[i] > hi ? x[i] : hi;
    }
    differenceOfSpan(x, half, d, hi - lo);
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
    std::int32_t lo = buffer[0], hi = buffer[0];
    for (std::int32_t i = 0; i < 2 * half; ++i) {
        x[i] = static_cast<float>(buffer[i]);
        lo = buffer[i] < lo ? buffer[i] : lo;
        hi = buffer[i] > hi ? buffer[i] : hi;
    }
    yin_detail::differenceOfSpan(x, half, d, static_cast<float>(hi - lo));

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
