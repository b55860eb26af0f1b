#include "dudir/yin.h"

#include <algorithm>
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

// Stores the sums of one block of lags, leaving out those at or past `end`.
template <typename V, int kChains>
__attribute__((always_inline)) inline void storeBlock(const V (&sums)[kChains], std::int32_t tau0,
                                                      std::int32_t end, float* d) {
    constexpr std::int32_t kBlock = static_cast<std::int32_t>(sizeof(V) / sizeof(float)) * kChains;
    float out[kBlock];
    std::memcpy(out, sums, sizeof out);
    const std::int32_t n = end - tau0 < kBlock ? end - tau0 : kBlock;
    std::memcpy(d + tau0, out, static_cast<std::size_t>(n) * sizeof(float));
}

// Each lag keeps its own accumulator, fed in sample order, so every sum is bit-identical to the
// plain loop; the vector lanes only run several lags side by side, and kChains vectors of lags
// are summed at once so that the additions of one do not wait for those of the previous. This
// file is compiled without floating-point contraction: the square and the sum round separately.
template <typename V, int kChains>
__attribute__((always_inline)) inline void multiplyAdd(const float* x, std::int32_t half, float* d,
                                                       std::int32_t from, std::int32_t to) {
    constexpr std::int32_t kWidth = static_cast<std::int32_t>(sizeof(V) / sizeof(float));
    static_assert(kWidth * kChains <= kLagBlock && kLagBlock % (kWidth * kChains) == 0);
    for (std::int32_t tau0 = from; tau0 < to; tau0 += kWidth * kChains) {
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
        storeBlock<V, kChains>(sums, tau0, to, d);
    }
}

void differenceBaseline(const float* x, std::int32_t half, float* d, std::int32_t from, std::int32_t to) {
    multiplyAdd<v4f, 8>(x, half, d, from, to);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void differenceAvx2(const float* x, std::int32_t half, float* d,
                                                    std::int32_t from, std::int32_t to) {
    multiplyAdd<v8f, 8>(x, half, d, from, to);
}

__attribute__((target("avx512f"))) void differenceAvx512(const float* x, std::int32_t half, float* d,
                                                         std::int32_t from, std::int32_t to) {
    multiplyAdd<v16f, 8>(x, half, d, from, to);
}

// The same sums with the square fused into the addition. A fused multiply-add rounds once, after
// adding the exact product; when the product is exact anyway (a square of at most 2^24) that is
// the very rounding of the separate addition, so the sums stay bit-identical. Used only when no
// two samples are more than kExactSquareSpan apart.
template <int kChains>
__attribute__((target("avx2,fma"))) void fusedAvx2(const float* x, std::int32_t half, float* d,
                                                   std::int32_t from, std::int32_t to) {
    static_assert(8 * kChains <= kLagBlock && kLagBlock % (8 * kChains) == 0);
    for (std::int32_t tau0 = from; tau0 < to; tau0 += 8 * kChains) {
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
        const std::int32_t n = to - tau0 < 8 * kChains ? to - tau0 : 8 * kChains;
        std::memcpy(d + tau0, out, static_cast<std::size_t>(n) * sizeof(float));
    }
}

template <int kChains>
__attribute__((target("avx512f"))) void fusedAvx512(const float* x, std::int32_t half, float* d,
                                                    std::int32_t from, std::int32_t to) {
    static_assert(16 * kChains <= kLagBlock && kLagBlock % (16 * kChains) == 0);
    for (std::int32_t tau0 = from; tau0 < to; tau0 += 16 * kChains) {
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
        const std::int32_t n = to - tau0 < 16 * kChains ? to - tau0 : 16 * kChains;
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

DifferenceFn kernelForSpan(float span) {
    static const Chosen chosen = choose();
    return span <= kExactSquareSpan ? chosen.fused : chosen.separate;
}

// Kernels that sum kFirstLags lags at a time, for the first lags (a high note's period lies among
// them, and the search then needs no more).
#if defined(__x86_64__)
__attribute__((target("avx2"))) void narrowAvx2(const float* x, std::int32_t half, float* d,
                                                std::int32_t from, std::int32_t to) {
    multiplyAdd<v8f, kFirstLags / 8>(x, half, d, from, to);
}
__attribute__((target("avx512f"))) void narrowAvx512(const float* x, std::int32_t half, float* d,
                                                     std::int32_t from, std::int32_t to) {
    multiplyAdd<v16f, kFirstLags / 16>(x, half, d, from, to);
}
#endif
Chosen chooseNarrow() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {narrowAvx512, fusedAvx512<kFirstLags / 16>};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {narrowAvx2, fusedAvx2<kFirstLags / 8>};
    if (__builtin_cpu_supports("avx2")) return {narrowAvx2, narrowAvx2};
#endif
    return {differenceBaseline, differenceBaseline};  // four lanes by eight: kFirstLags already
}

DifferenceFn firstLagsKernelForSpan(float span) {
    static const Chosen chosen = chooseNarrow();
    return span <= kExactSquareSpan ? chosen.fused : chosen.separate;
}

// The fine grid's interpolation: a windowed sinc (Blackman) of 2 * kFineTaps taps for each fraction
// r / kFineSteps of a sample, scaled so that a constant passes unchanged. Made once.
constexpr std::int32_t kFineTaps = 16;  // on each side
struct FractionFilters {
    float taps[kFineSteps][2 * kFineTaps];
};
const FractionFilters& fractionFilters() {
    static const FractionFilters filters = [] {
        FractionFilters f{};
        for (std::int32_t r = 1; r < kFineSteps; ++r) {
            const double fraction = static_cast<double>(r) / kFineSteps;
            double h[2 * kFineTaps];
            double sum = 0;
            for (std::int32_t m = -kFineTaps + 1; m <= kFineTaps; ++m) {
                const double u = m - fraction;
                const double sinc = std::sin(M_PI * u) / (M_PI * u);
                const double window =
                    0.42 + 0.5 * std::cos(M_PI * u / kFineTaps) + 0.08 * std::cos(2 * M_PI * u / kFineTaps);
                h[m + kFineTaps - 1] = sinc * window;
                sum += sinc * window;
            }
            for (std::int32_t k = 0; k < 2 * kFineTaps; ++k) f.taps[r][k] = static_cast<float>(h[k] / sum);
        }
        return f;
    }();
    return filters;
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

void difference(const float* x, std::int32_t half, float* d) {
    float lo = 0, hi = 0;
    for (std::int32_t i = 0; i < 2 * half; ++i) {
        lo = i == 0 || x[i] < lo ? x[i] : lo;
        hi = i == 0 || x[i] > hi ? x[i] : hi;
    }
    kernelForSpan(hi - lo)(x, half, d, 0, half);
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

std::int32_t finePeriodWork(std::int32_t half) {
    return (kFineSteps - 1) * 2 * half;
}

namespace {

// Copy r (1 .. kFineSteps - 1) of the samples moved by r / kFineSteps of a sample, from kFineTaps
// samples in: copy[k] = x(kFineTaps + k + r / kFineSteps), written for k in [from, to).
// Each sample of a copy sums its taps in order from a zero; the samples are taken a few vectors at
// a time and their sums kept in registers.
template <typename V>
__attribute__((always_inline)) inline void shiftedCopiesBody(const float* x, std::int32_t half,
                                                             std::int32_t from, std::int32_t to, float* work,
                                                             const float* (&copies)[kFineSteps]) {
    constexpr std::int32_t kWidth = static_cast<std::int32_t>(sizeof(V) / sizeof(float));
    constexpr std::int32_t kChains = 4;
    const float* base = x + kFineTaps;
    copies[0] = base;
    const FractionFilters& filters = fractionFilters();
    for (std::int32_t r = 1; r < kFineSteps; ++r) {
        float* y = work + static_cast<std::ptrdiff_t>(r - 1) * 2 * half;
        const float* taps = filters.taps[r];
        std::int32_t k = from;
        for (; k + kWidth * kChains <= to; k += kWidth * kChains) {
            V acc[kChains] = {};
            for (std::int32_t m = -kFineTaps + 1; m <= kFineTaps; ++m) {
                const float h = taps[m + kFineTaps - 1];
                const float* in = base + m + k;
                for (std::int32_t c = 0; c < kChains; ++c) {
                    V v;
                    std::memcpy(&v, in + c * kWidth, sizeof v);
                    acc[c] += v * h;
                }
            }
            std::memcpy(y + k, acc, sizeof acc);
        }
        for (; k < to; ++k) {
            float sum = 0.0f;
            for (std::int32_t m = -kFineTaps + 1; m <= kFineTaps; ++m)
                sum += base[m + k] * taps[m + kFineTaps - 1];
            y[k] = sum;
        }
        copies[r] = y;
    }
}

// raw[g - first] = the difference at lag g / kFineSteps, for g in [first, last], each sum in sample
// order (at most kMostPoints points).
constexpr std::int32_t kMostPoints = (kShortLag + 1) * kFineSteps + 1;
// (Every lag up to kGridLanes is summed side by side, those past the last as well: the lanes read
// at most kGridLanes - 1 floats past the last lag's samples, which the buffers hold.)
constexpr std::int32_t kGridLanes = 32;
static_assert(kShortLag + 2 <= kGridLanes);
// (kChains vectors of lags are summed side by side for each copy; when they are few, every copy's
// at once, so that no sum waits for the previous addition to its own lanes.)
template <typename V, std::int32_t kChains>
__attribute__((always_inline)) inline void gridDifferencesChains(const float* const (&copies)[kFineSteps],
                                                                 std::int32_t half, std::int32_t first,
                                                                 std::int32_t last, float* raw) {
    constexpr std::int32_t kWidth = static_cast<std::int32_t>(sizeof(V) / sizeof(float));
    constexpr std::int32_t kTogether = kChains * kFineSteps <= 8 ? kFineSteps : 1;  // copies summed at once
    const float* base = copies[0];
    for (std::int32_t r0 = 0; r0 < kFineSteps; r0 += kTogether) {
        // The points of copy r: g = j * kFineSteps + r for whole lags j in [j0, j1].
        std::int32_t j0[kTogether], lags[kTogether];
        const float* y[kTogether];
        for (std::int32_t q = 0; q < kTogether; ++q) {
            const std::int32_t r = r0 + q;
            j0[q] = first - r < 0 ? 0 : (first - r + kFineSteps - 1) / kFineSteps;
            const std::int32_t j1 = last - r < 0 ? -1 : (last - r) / kFineSteps;
            lags[q] = j1 - j0[q] + 1;
            y[q] = copies[r] + j0[q];
        }
        V sums[kTogether][kChains] = {};
        for (std::int32_t i = 0; i < half; ++i) {
            const float xi = base[i];
            for (std::int32_t q = 0; q < kTogether; ++q)
                for (std::int32_t c = 0; c < kChains; ++c) {
                    V lagged;
                    std::memcpy(&lagged, y[q] + i + c * kWidth, sizeof lagged);
                    const V delta = xi - lagged;
                    sums[q][c] += delta * delta;
                }
        }
        for (std::int32_t q = 0; q < kTogether; ++q) {
            float out[kWidth * kChains];
            std::memcpy(out, sums[q], sizeof out);
            for (std::int32_t j = 0; j < lags[q]; ++j)
                raw[(j0[q] + j) * kFineSteps + r0 + q - first] = out[j];
        }
    }
}
// A high note's grid holds few lags (a C8's a dozen, a dip looked at closely four): only the vectors
// they need are summed. Each lag's sum is the same however many run beside it.
template <typename V,
          std::int32_t kChains = kGridLanes / static_cast<std::int32_t>(sizeof(V) / sizeof(float))>
__attribute__((always_inline)) inline void gridDifferencesBody(const float* const (&copies)[kFineSteps],
                                                               std::int32_t half, std::int32_t first,
                                                               std::int32_t last, float* raw) {
    constexpr std::int32_t kWidth = static_cast<std::int32_t>(sizeof(V) / sizeof(float));
    const std::int32_t lags = (last - first) / kFineSteps + 2;  // at least the most any copy holds
    if constexpr (kChains >= 2)
        if (lags <= kWidth * (kChains / 2)) {
            gridDifferencesBody<V, kChains / 2>(copies, half, first, last, raw);
            return;
        }
    gridDifferencesChains<V, kChains>(copies, half, first, last, raw);
}

// The fine grid's loops, compiled for each processor the differences are: every element is
// computed by the same operations in the same order (the vector lanes only run elements side by
// side, and nothing is fused), so the results are the same on every processor.
using ShiftedCopiesFn = void (*)(const float*, std::int32_t, std::int32_t, std::int32_t, float*,
                                 const float* (&)[kFineSteps]);
using GridDifferencesFn = void (*)(const float* const (&)[kFineSteps], std::int32_t, std::int32_t,
                                   std::int32_t, float*);
void shiftedCopiesBaseline(const float* x, std::int32_t half, std::int32_t from, std::int32_t to, float* work,
                           const float* (&copies)[kFineSteps]) {
    shiftedCopiesBody<v4f>(x, half, from, to, work, copies);
}
void gridDifferencesBaseline(const float* const (&copies)[kFineSteps], std::int32_t half, std::int32_t first,
                             std::int32_t last, float* raw) {
    gridDifferencesBody<v4f>(copies, half, first, last, raw);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void shiftedCopiesAvx2(const float* x, std::int32_t half, std::int32_t from,
                                                       std::int32_t to, float* work,
                                                       const float* (&copies)[kFineSteps]) {
    shiftedCopiesBody<v8f>(x, half, from, to, work, copies);
}
__attribute__((target("avx2"))) void gridDifferencesAvx2(const float* const (&copies)[kFineSteps],
                                                         std::int32_t half, std::int32_t first,
                                                         std::int32_t last, float* raw) {
    gridDifferencesBody<v8f>(copies, half, first, last, raw);
}
__attribute__((target("avx512f"))) void shiftedCopiesAvx512(const float* x, std::int32_t half,
                                                            std::int32_t from, std::int32_t to, float* work,
                                                            const float* (&copies)[kFineSteps]) {
    shiftedCopiesBody<v16f>(x, half, from, to, work, copies);
}
__attribute__((target("avx512f"))) void gridDifferencesAvx512(const float* const (&copies)[kFineSteps],
                                                              std::int32_t half, std::int32_t first,
                                                              std::int32_t last, float* raw) {
    gridDifferencesBody<v16f>(copies, half, first, last, raw);
}
#endif
struct FineLoops {
    ShiftedCopiesFn shifted;
    GridDifferencesFn grid;
};
const FineLoops& fineLoops() {
    static const FineLoops loops = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return FineLoops{shiftedCopiesAvx512, gridDifferencesAvx512};
        if (__builtin_cpu_supports("avx2")) return FineLoops{shiftedCopiesAvx2, gridDifferencesAvx2};
#endif
        return FineLoops{shiftedCopiesBaseline, gridDifferencesBaseline};
    }();
    return loops;
}
void shiftedCopies(const float* x, std::int32_t half, std::int32_t from, std::int32_t to, float* work,
                   const float* (&copies)[kFineSteps]) {
    fineLoops().shifted(x, half, from, to, work, copies);
}
void gridDifferences(const float* const (&copies)[kFineSteps], std::int32_t half, std::int32_t first,
                     std::int32_t last, float* raw) {
    fineLoops().grid(copies, half, first, last, raw);
}

float vertex(const float* raw, std::int32_t at) {
    const float s0 = raw[at - 1], s1 = raw[at], s2 = raw[at + 1];
    const float denominator = 2 * (2 * s1 - s2 - s0);
    return denominator == 0.0f ? 0.0f : (s2 - s0) / denominator;
}

// The first dip under the threshold on the fine grid over lags 0 .. top (see finePeriod).
float fineGrid(const float* x, std::int32_t half, std::int32_t top, float threshold, float* work,
               float* probability) {
    const float* copies[kFineSteps];
    shiftedCopies(x, half, 0, half + top, work, copies);
    const std::int32_t points = top * kFineSteps + 1;
    float raw[kMostPoints] = {};
    gridDifferences(copies, half, 0, points - 1, raw);
    // Normalised as the whole lags are, then the first dip under the threshold from lag 2 on, walked
    // down to its lowest point.
    float normalised[kMostPoints];
    normalised[0] = 1;
    float running = 0;
    for (std::int32_t g = 1; g < points; ++g) {
        running += raw[g];
        normalised[g] = raw[g] * (static_cast<float>(g) / running);
    }
    std::int32_t g = 2 * kFineSteps;
    while (g < points && !(normalised[g] < threshold)) ++g;
    if (g >= points) return -1.0f;
    while (g + 1 < points && normalised[g + 1] < normalised[g]) ++g;
    if (g + 1 >= points) return -1.0f;  // still falling at the grid's end: not a dip it holds
    *probability = 1 - normalised[g];
    // The vertex of the parabola through the raw differences: close to the true one at a quarter of a
    // sample, where the normalised difference's curve would pull it sharp.
    return (static_cast<float>(g) + vertex(raw, g)) / static_cast<float>(kFineSteps);
}

// The dip near lag `near` on a fine grid over the whole lags j - 1 .. j + 2 (j = near rounded down),
// normalised by the mean of the whole lags' differences up to it; -1 unless its lowest point lies
// inside the grid and under the threshold.
float localDip(const float* x, std::int32_t half, float near, const float* sums, float threshold, float* work,
               float* probability) {
    const std::int32_t j = static_cast<std::int32_t>(near);
    const std::int32_t first = (j - 1) * kFineSteps, last = (j + 2) * kFineSteps;
    const float* copies[kFineSteps];
    shiftedCopies(x, half, j - 1, half + j + 2, work, copies);
    float raw[3 * kFineSteps + 1];
    gridDifferences(copies, half, first, last, raw);
    std::int32_t lowest = 1;
    float lowestValue = 0;
    for (std::int32_t k = 1; k + 1 <= last - first; ++k) {
        const std::int32_t lag = (first + k) / kFineSteps;
        const float mean = sums[lag] / static_cast<float>(lag);
        const float value = mean > 0 ? raw[k] / mean : 1.0f;
        if (k == 1 || value < lowestValue) {
            lowest = k;
            lowestValue = value;
        }
    }
    if (!(lowestValue < threshold)) return -1.0f;
    *probability = 1 - lowestValue;
    return (static_cast<float>(first + lowest) + vertex(raw, lowest)) / static_cast<float>(kFineSteps);
}

}  // namespace

float finePeriod(const float* x, std::int32_t half, std::int32_t tau, float threshold, float* work,
                 float* probability) {
    // The grid reaches one lag past the whole lag found (or past kShortLag). The sums start
    // kFineTaps samples in, so that every tap of the interpolation falls inside the 2 * half samples.
    const std::int32_t top = (tau < kShortLag ? tau : kShortLag) + 1;
    if (top + 2 * kFineTaps > half) return -1.0f;
    return fineGrid(x, half, top, threshold, work, probability);
}

float refinePeriod(const float* x, std::int32_t half, std::int32_t tau, const float* d, const float* sums,
                   float threshold, float* work, float* probability) {
    float period = -1.0f;
    std::int32_t covered = 0;  // lags the fine grid has searched
    if (tau < kFineSearchBelow) {
        period = finePeriod(x, half, tau, threshold, work, probability);
        covered = (tau < kShortLag ? tau : kShortLag) + 1;
    }
    if (!(period > 0)) {
        period = parabolicInterpolation(d, half, tau);
        *probability = 1 - d[tau];
    }
    // A dip at a third or a half of the period that fell between two whole lags (a tone rich in high
    // harmonics has narrow dips): when the whole lags around it come near, it is looked at on the
    // fine grid, and if it is under the threshold it is the period, as the first dip always is.
    for (const std::int32_t k : {3, 2}) {
        const float near = period / static_cast<float>(k);
        const std::int32_t j = static_cast<std::int32_t>(near);
        if (j < 3 || near <= static_cast<float>(covered) || j + 2 >= tau) continue;
        if (j + 2 + 2 * kFineTaps > half) continue;
        if (!(d[j] < kLooseDip || d[j + 1] < kLooseDip)) continue;
        float p = 0;
        const float found = localDip(x, half, near, sums, threshold, work, &p);
        if (found > 0 && std::fabs(found - near) < 1.0f) {
            *probability = p;
            return found;
        }
    }
    return period;
}

namespace {

// The lowest normalised difference within a lag of `at`: on the whole lags, or on the fine grid
// where the period is short enough for a dip to fall between whole lags. 2 when there is none.
struct Lags {
    const float* x;
    std::int32_t half;
    const float* d;
    const float* sums;
    std::int32_t known;  // d and sums hold lags [0, known)
    float* work;
};
float depthNear(const Lags& l, float at) {
    const std::int32_t c = static_cast<std::int32_t>(std::lround(at));
    if (c < 2 || c + 1 >= l.known) return 2.0f;
    float lowest = std::fmin(l.d[c - 1], std::fmin(l.d[c], l.d[c + 1]));
    if (c - 1 < 2) lowest = std::fmin(l.d[c], l.d[c + 1]);
    const std::int32_t j = static_cast<std::int32_t>(at);
    // (The fine grid is looked at only where the whole lags come near a dip: they are high all
    // around a sine's half period.)
    if (at < static_cast<float>(kFineSearchBelow) && lowest < 1.0f && j >= 2 && j + 2 < l.known &&
        j + 2 + 2 * kFineTaps <= l.half) {
        float p = 0;
        if (localDip(l.x, l.half, at, l.sums, 2.0f, l.work, &p) > 0) lowest = std::fmin(lowest, 1 - p);
    }
    return lowest;
}

// The period of a dip near `at`, refined as the search refines its own.
float periodNear(const Lags& l, float at, float* depth) {
    const std::int32_t c = static_cast<std::int32_t>(std::lround(at));
    std::int32_t best = c;
    for (std::int32_t t = c - 1; t <= c + 1; ++t)
        if (t >= 2 && t + 1 < l.known && l.d[t] < l.d[best]) best = t;
    if (at < static_cast<float>(kFineSearchBelow) && best + 2 + 2 * kFineTaps <= l.half &&
        best + 2 < l.known) {
        float p = 0;
        const float found = localDip(l.x, l.half, at, l.sums, 2.0f, l.work, &p);
        if (found > 0 && std::fabs(found - at) < 1.0f) {
            *depth = 1 - p;
            return found;
        }
    }
    *depth = l.d[best];
    return parabolicInterpolation(l.d, l.known, best);
}

// The dips of a short fraction of the period (a quarter or less) repeat at every one of its multiples
// up to the period, each under `dip`: the note is the fraction, and noise made one of its multiples
// the first dip found (a clarinet's A-flat 4 in 10 dB of noise read at a ninth of its pitch). (Over
// the first lags the difference of low noise is small anyway: fractions that short are left to the
// other checks.)
bool shortFractionRepeats(const Lags& lags, float period, float dip) {
    for (std::int32_t k = 4; k <= kMostMultiple; ++k) {
        if (period / static_cast<float>(k) < static_cast<float>(kFineSearchBelow)) break;
        bool every = true;
        for (std::int32_t j = 1; j < k && every; ++j)
            every = depthNear(lags, period * static_cast<float>(j) / static_cast<float>(k)) < dip;
        if (every) return true;
    }
    return false;
}

// A minimum found within kEdgeLags of the last lag is the period only when the difference around it
// rises on both sides: a least-squares parabola through the lags from kEdgeLags before it to the
// last has its vertex at least half a lag inside. (In noise a tone whose period lies past the lags
// leaves small minima on the falling slope near the end.)
constexpr std::int32_t kEdgeLags = 12;
constexpr float kCleanDip = 0.003f;
constexpr double kNoisyEdgeLags = 6;
bool insideTheLags(const float* d, std::int32_t half, std::int32_t tau) {
    if (tau + kEdgeLags < half) return true;
    const std::int32_t from = tau - kEdgeLags;
    double s[5] = {}, sy[3] = {};
    for (std::int32_t t = from; t < half; ++t) {
        const double u = t - tau, y = d[t];
        double p = 1;
        for (int k = 0; k < 5; ++k, p *= u) {
            s[k] += p;
            if (k < 3) sy[k] += p * y;
        }
    }
    // Normal equations for y = a + b u + c u^2, solved by Cramer's rule.
    const double m[3][3] = {{s[0], s[1], s[2]}, {s[1], s[2], s[3]}, {s[2], s[3], s[4]}};
    auto det = [](const double(&a)[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double all = det(m);
    if (all == 0) return false;
    double mb[3][3], mc[3][3];
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            mb[r][k] = k == 1 ? sy[r] : m[r][k];
            mc[r][k] = k == 2 ? sy[r] : m[r][k];
        }
    const double b = det(mb) / all, c = det(mc) / all;
    if (!(c > 0)) return false;
    // A clean dip lies where its lowest lag is; a shallow one (noise) may lie a few lags off it.
    return tau - b / (2 * c) <= half - (d[tau] < kCleanDip ? 1.5 : 1.0 + kNoisyEdgeLags);
}

// The power of the n samples at frequency `hz` (Goertzel, no window).
double powerAt(const float* x, std::int32_t n, double hz) {
    const double w = 2 * M_PI * hz / 44100.0, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// What powerAt gives for all the power of the n samples lying on one frequency.
double windowPower(const float* x, std::int32_t n) {
    double energy = 0;
    for (std::int32_t i = 0; i < n; ++i) energy += static_cast<double>(x[i]) * x[i];
    return energy * n / 2;
}

// The power at harmonics 1, 2, ... of 44100 / period, as many as lie below 20 kHz, at most `most`;
// returns how many.
std::int32_t harmonicPowers(const float* x, std::int32_t n, float period, double* out, std::int32_t most) {
    const double f0 = 44100.0 / period;
    std::int32_t k = 0;
    while (k < most && (k + 1) * f0 < 20000) {
        out[k] = powerAt(x, n, (k + 1) * f0);
        ++k;
    }
    return k;
}

// The power near harmonics 1, 2, ... of 44100 / period (below 20 kHz, at most `most`) over all n
// samples through a Blackman window, whose side lobes leave out the power of partials more than three
// of its bins (44 Hz over 3000 samples) from a harmonic; near: the most of the harmonic and of
// kResolvedSpread on either side of it, so that partials a few cents off it count. Returns how many,
// and sets `total` to what the same measure gives for all the window's power on one frequency.
// `windowed` holds n floats.
constexpr double kResolvedSpread = 0.003;
std::int32_t resolvedHarmonicPowers(const float* x, std::int32_t n, float period, float* windowed,
                                    double* out, std::int32_t most, double* total) {
    // The window by rotation: cos(2 pi i / (n - 1)) and its double angle, without a cosine per sample.
    const double step = 2 * M_PI / (n - 1);
    const double c1 = std::cos(step), s1 = std::sin(step);
    double c = 1, s = 0, sum = 0, squares = 0, energy = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const double w = 0.42 - 0.5 * c + 0.08 * (2 * c * c - 1);
        windowed[i] = static_cast<float>(x[i] * w);
        sum += w;
        squares += w * w;
        energy += static_cast<double>(windowed[i]) * windowed[i];
        const double nc = c * c1 - s * s1;
        s = s * c1 + c * s1;
        c = nc;
    }
    // A sinusoid of energy E gives (sum of the window)^2 E / (2 * the window's squares) at its frequency.
    *total = energy * sum * sum / (2 * squares);
    const double f0 = 44100.0 / period;
    std::int32_t k = 0;
    while (k < most && (k + 1) * f0 < 20000) {
        const double hz = (k + 1) * f0;
        out[k] =
            std::fmax(powerAt(windowed, n, hz), std::fmax(powerAt(windowed, n, hz * (1 - kResolvedSpread)),
                                                          powerAt(windowed, n, hz * (1 + kResolvedSpread))));
        ++k;
    }
    return k;
}

// At the top of the range a few samples make a period, and a sound that is no pure tone (two
// detuned oscillators, the images a sample player leaves around a partial it pitches far up) can
// repeat better over a few periods than over one; the eight periods of the share above then span too
// few samples to tell those images from the harmonics of the longer period. Over the whole window the
// images lie between them: a fraction is the period when its harmonics hold a good share of the power
// and the period's others nearly none.
struct Resolved {
    std::int32_t harmonics = -1;  // not measured yet
    double powers[2 * kMostMultiple] = {};
    double total = 0;
};
bool resolvedFraction(Resolved& r, const float* x, std::int32_t n, float period, std::int32_t k,
                      float* work) {
    if (r.harmonics < 0)
        r.harmonics = resolvedHarmonicPowers(x, n, period, work, r.powers, 2 * kMostMultiple, &r.total);
    if (r.harmonics < k) return false;
    double on = 0, off = 0;
    for (std::int32_t j = 1; j <= r.harmonics; ++j) (j % k == 0 ? on : off) += r.powers[j - 1];
    return on > kHarmonicShare * r.total && off < kMissingPower * on;
}

}  // namespace

float ownPeriod(const float* x, std::int32_t half, std::int32_t tau, float period, const float* d,
                const float* sums, std::int32_t known, float* work, float* probability) {
    const Lags lags{x, half, d, sums, known, work};
    // Each check below looks at the period the one before it left.
    const float depth = d[tau];
    const float found = period;
    // The spectra are taken over a whole number of periods (eight, or as many samples as there are),
    // so that the period's own harmonics leak nothing into the frequencies between them, and a
    // partial a few cents off its harmonic (detuned oscillators, a stretched string) still counts.
    auto spanOf = [&](float p) {
        return std::min<std::int32_t>(2 * half, static_cast<std::int32_t>(std::lround(8 * p)));
    };
    std::int32_t n = spanOf(period);
    // A whole fraction of the period found is the note's own when nearly all the power lies on the
    // harmonics of that fraction: none where the multiples of the fraction are not (noise lifted the
    // note's own dip over the threshold and left a multiple under it; two detuned oscillators
    // drifting apart make the note's dip shallow). A dip at every multiple of the fraction as deep
    // as the one found, within the noise's margin, asks for less: most of the power.
    double powers[2 * kMostMultiple] = {};
    std::int32_t harmonics = -1;  // of the period found, computed when first needed
    double power = -1;            // of the window, computed when first needed
    Resolved resolved;            // the same over the whole window
    // (The noise's margin grows with the noise: the deeper the dip found, the less of it there is.)
    const float bound = std::fmin(kLooseThreshold, 2 * depth + kNoiseFloor);
    for (std::int32_t k = kMostMultiple; k >= 2; --k) {
        const float at = period / static_cast<float>(k);
        // (A short period's dip is narrow, and two detuned oscillators make it shallow.)
        const float dipped = at < static_cast<float>(kFineSearchBelow) ? 1.0f : kLooseDip;
        if (at < 2.0f || !(depthNear(lags, at) < dipped)) continue;
        if (harmonics < 0) harmonics = harmonicPowers(x, n, period, powers, 2 * kMostMultiple);
        if (harmonics < k) continue;
        double on = 0, off = 0;
        for (std::int32_t j = 1; j <= harmonics; ++j) (j % k == 0 ? on : off) += powers[j - 1];
        // (Far from a strong partial, the power of a window leaks into every frequency: the harmonics
        // must hold a good share of the window's power to speak for the fraction.)
        int says = -1;  // what the whole window says of this fraction, asked when first needed
        auto resolvedSays = [&] {
            if (says < 0)
                says = at < static_cast<float>(kFineSearchBelow) &&
                       resolvedFraction(resolved, x, 2 * half, period, k, work);
            return says == 1;
        };
        if (power < 0) power = windowPower(x, n);
        if (!(on > kHarmonicShare * power) && !resolvedSays()) continue;
        bool every = off < kStrayPower * on;
        for (std::int32_t j = 1; j < k && every; ++j)
            every = depthNear(lags, at * static_cast<float>(j)) < bound;
        // (Without noise, a tone whose fundamental has died away keeps its period, clean as ever.)
        if (!every && !(depth >= kNoiseFloor / 2 && off < kMissingPower * on) && !resolvedSays()) continue;
        float own = 0;
        const float refined = periodNear(lags, at, &own);
        // The power says the period found is not the note's, but the fraction's own dip cannot be
        // placed: no reading.
        if (!(own < kLooseDip) ||
            std::fabs(refined * static_cast<float>(k) - period) > std::fmax(1.0f, 0.01f * period))
            return -1.0f;
        *probability = 1 - own;
        period = refined;
        break;
    }
    // A dip far earlier (at a tenth of the period or less), and little of the power on the first
    // harmonics of the period found: that period is a beat between partials, or the slow drift of two
    // detuned oscillators, not the note's (a low note's power lies on its first harmonics). The early dip is
    // the note's when it is clear and repeats in its next multiples; otherwise there is no reading.
    n = spanOf(period);
    for (std::int32_t t = 2; static_cast<float>(t) * (kMostMultiple + 0.5f) < period && t + 1 < known; ++t) {
        const bool minimum = d[t] <= d[t - 1] && d[t] <= d[t + 1];
        if (!minimum || !(d[t] < kLooseDip)) continue;
        double first[8];
        const std::int32_t count = harmonicPowers(x, n, period, first, 8);
        double on = 0;
        for (std::int32_t j = 0; j < count; ++j) on += first[j];
        if (on > kHarmonicShare * windowPower(x, n)) break;
        for (std::int32_t u = t; static_cast<float>(u) * (kMostMultiple + 0.5f) < period && u + 1 < known;
             ++u) {
            if (!(d[u] <= d[u - 1] && d[u] <= d[u + 1] && d[u] < kLooseDip)) continue;
            float own = 0;
            const float early = periodNear(lags, static_cast<float>(u), &own);
            if (!(own < kLooseThreshold)) continue;
            for (std::int32_t j = 2; j <= 3; ++j)
                if (!(depthNear(lags, early * static_cast<float>(j)) < kLooseThreshold)) return -1.0f;
            *probability = 1 - own;
            return early;
        }
        return -1.0f;
    }
    // The power could not name a fraction (noise on the harmonics between), but its dips repeat
    // under the loose threshold at every multiple: no reading.
    if (period == found && shortFractionRepeats(lags, period, kLooseThreshold)) return -1.0f;
    return period;
}

namespace {
// A loose dip whose lags within kBasinRise of its lowest reach further on one side of it than on the
// other, by more than kLopsided of the period (and more than a lag), has its lowest point pulled aside.
constexpr float kBasinRise = 0.05f;
constexpr float kLopsided = 0.015f;
// How far from a multiple of the period (a share of it) a stretched string's own dip may lie.
constexpr float kStretchedMultiple = 0.03f;
// The lowest normalised difference within `spread` (a share) of the lag `at`, at least a lag either side.
float lowestAround(const float* d, std::int32_t half, float at, float spread) {
    const float reach = std::fmax(1.0f, spread * at);
    const std::int32_t from = std::max<std::int32_t>(2, static_cast<std::int32_t>(std::floor(at - reach)));
    const std::int32_t to =
        std::min<std::int32_t>(half - 1, static_cast<std::int32_t>(std::ceil(at + reach)));
    float lowest = 2.0f;
    for (std::int32_t t = from; t <= to; ++t) lowest = std::fmin(lowest, d[t]);
    return lowest;
}
}  // namespace

float loosePeriod(const float* x, std::int32_t half, const float* d, const float* sums, float* work,
                  float* probability) {
    const Lags lags{x, half, d, sums, half, work};
    // The first dip under the loose threshold, walked down to its lowest point.
    std::int32_t tau = 2;
    while (tau + 1 < half && !(d[tau] < kLooseThreshold)) ++tau;
    if (tau + 1 >= half) return -1.0f;
    while (tau + 1 < half && d[tau + 1] < d[tau]) ++tau;
    if (tau + 1 >= half || !insideTheLags(d, half, tau)) return -1.0f;
    float depth = 0;
    const float period = periodNear(lags, static_cast<float>(tau), &depth);
    // Noise over a broad dip (a low note strong in its fundamental) can put its lowest point far to
    // one side: the lags a little above the lowest then reach much further on the other, and the
    // period is not known to better than a few tens of cents. No reading.
    {
        std::int32_t a = tau, b = tau;
        while (a > 2 && d[a - 1] < depth + kBasinRise) --a;
        while (b + 1 < half && d[b + 1] < depth + kBasinRise) ++b;
        if (std::fabs(0.5f * static_cast<float>(a + b) - period) > std::fmax(1.0f, kLopsided * period))
            return -1.0f;
    }
    // The note's own period repeats: its next multiples, where the lags reach them, are dips no
    // shallower than the loose threshold and not much deeper than it (a dip at half the period of a
    // tone strong in its second harmonic is shallower than the one at the period).
    for (std::int32_t j = 2; j <= 3; ++j) {
        const float at = period * static_cast<float>(j);
        if (static_cast<std::int32_t>(std::lround(at)) + 2 >= half) break;
        const float there = depthNear(lags, at);
        if (!(there < kLooseThreshold) || there < depth - kNoiseMargin) return -1.0f;
        // (A stretched string's partials put the dip of its second harmonic a little short of half
        // the note's period: the note's own dip then lies a few lags past the multiple.)
        if (lowestAround(d, half, at, kStretchedMultiple) < depth - kNoiseMargin) return -1.0f;
    }
    *probability = 1 - depth;
    const float own = ownPeriod(x, half, tau, period, d, sums, half, work, probability);
    // Without a dip under the threshold, a dip at a whole fraction of the period nearly as deep as its
    // own leaves the octave in doubt: no reading.
    if (own == period)
        for (std::int32_t k = 2; k <= kMostMultiple; ++k)
            if (depthNear(lags, period / static_cast<float>(k)) < depth + kNoiseMargin) return -1.0f;
    // Nor when a short fraction's dips repeat at every one of its multiples (see shortFractionRepeats).
    if (own == period && shortFractionRepeats(lags, period, kLooseDip)) return -1.0f;
    return own;
}

bool periodInsideTheLags(const float* d, std::int32_t half, std::int32_t tau) {
    return insideTheLags(d, half, tau);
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
        std::free(yin->fineWork);
        std::free(yin->sums);
        yin->yinBuffer = static_cast<float*>(std::malloc(static_cast<std::size_t>(half) * sizeof(float)));
        // Room for a whole last block of lags past the samples.
        const std::size_t n = static_cast<std::size_t>(2 * half + 2 * yin_detail::kLagBlock);
        yin->samples = static_cast<float*>(std::calloc(n, sizeof(float)));
        // Cleared once: the fine grid's lanes read a little past the samples a search writes.
        yin->fineWork = static_cast<float*>(
            std::calloc(static_cast<std::size_t>(yin_detail::finePeriodWork(half)), sizeof(float)));
        yin->sums = static_cast<float*>(std::malloc(static_cast<std::size_t>(half) * sizeof(float)));
        DUDIR_ASSERT(yin->yinBuffer != nullptr && yin->samples != nullptr && yin->fineWork != nullptr &&
                         yin->sums != nullptr,
                     "Yin_init");
        yin->allocatedHalf = half;
    }
    std::memset(yin->yinBuffer, 0, static_cast<std::size_t>(half) * sizeof(float));
}

float Yin_getPitch(Yin* yin, const std::int16_t* buffer) {
    DUDIR_ASSERT(yin != nullptr && yin->yinBuffer != nullptr && buffer != nullptr, "Yin_getPitch");
    const std::int32_t half = yin->halfBufferSize;
    const float threshold = yin->threshold;
    float* d = yin->yinBuffer;
    float* sums = yin->sums;
    float* x = yin->samples;
    // Only the first 2 * half samples take part (an odd buffer size leaves its last one out); the
    // difference of two samples is a small integer, exact as a float.
    std::int32_t lo = buffer[0], hi = buffer[0];
    for (std::int32_t i = 0; i < 2 * half; ++i) {
        x[i] = static_cast<float>(buffer[i]);
        lo = buffer[i] < lo ? buffer[i] : lo;
        hi = buffer[i] > hi ? buffer[i] : hi;
    }
    const yin_detail::DifferenceFn kernel = yin_detail::kernelForSpan(static_cast<float>(hi - lo));
    const yin_detail::DifferenceFn firstKernel =
        yin_detail::firstLagsKernelForSpan(static_cast<float>(hi - lo));

    // The lags are summed and normalised a block at a time, as far as the search has looked: the
    // normalisation of a lag needs only the lags before it, so the lags past the one chosen and its
    // right neighbour are never summed. Every value is the one the whole computation gives.
    std::int32_t known = 0;  // lags [0, known) are normalised
    float running = 0;
    auto reach = [&](std::int32_t tau) {
        while (known <= tau && known < half) {
            // The first kFirstLags lags alone, then on to whole blocks.
            const std::int32_t next = known == 0 ? yin_detail::kFirstLags : known + yin_detail::kLagBlock;
            const std::int32_t end = next < half ? next : half;
            (known == 0 ? firstKernel : kernel)(x, half, d, known, end);
            for (std::int32_t t = known; t < end; ++t) {
                if (t == 0) {
                    d[0] = 1;
                    sums[0] = 0;
                    continue;
                }
                running += d[t];
                sums[t] = running;
                d[t] = d[t] * (static_cast<float>(t) / running);
            }
            known = end;
        }
    };

    std::int32_t tau = 2;
    for (;; ++tau) {
        reach(tau);
        if (tau >= half) break;
        if (d[tau] < threshold) {
            for (;;) {
                reach(tau + 1);
                if (!(tau + 1 < half && d[tau + 1] < d[tau])) break;
                ++tau;
            }
            break;
        }
    }
    yin->probability = 0;
    float probability = 0;
    float period = -1.0f;
    if (tau + 1 >= half) {
        // No dip under the threshold (or one still falling at the last lag, whose period lies
        // beyond the lags): noise may have lifted the note's own dip a little over it.
        reach(half - 1);
        period = yin_detail::loosePeriod(x, half, d, sums, yin->fineWork, &probability);
    } else if (yin_detail::periodInsideTheLags(d, half, tau)) {
        period = yin_detail::refinePeriod(x, half, tau, d, sums, threshold, yin->fineWork, &probability);
        period = yin_detail::ownPeriod(x, half, tau, period, d, sums, known, yin->fineWork, &probability);
    }
    if (!(period > 0)) {
        yin->probability = 0;
        return -1.0f;
    }
    yin->probability = probability;
    return 44100.0f / period;
}

float Yin_getProbability(const Yin* yin) {
    return yin->probability;
}

void Yin_free(Yin* yin) {
    if (!yin) return;
    std::free(yin->yinBuffer);
    std::free(yin->samples);
    std::free(yin->fineWork);
    std::free(yin->sums);
    yin->yinBuffer = nullptr;
    yin->sums = nullptr;
    yin->samples = nullptr;
    yin->fineWork = nullptr;
    yin->allocatedHalf = 0;
}
