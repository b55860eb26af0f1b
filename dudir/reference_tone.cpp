#include "dudir/reference_tone.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace reference_tone {

namespace {

constexpr double kRate = 44100.0;
// Where the measurement starts (past the attack) and how long it looks at most.
constexpr std::size_t kSkip = 4410, kWindow = 44100;
// The deepest dip must be this clear: its difference at most this share of the two parts' energy.
constexpr double kClearDip = 0.2;

}  // namespace

std::optional<double> measuredPitch(const std::int16_t* stereo, std::size_t frames, double nominalHz) {
    if (!stereo || !(nominalHz > 0) || !std::isfinite(nominalHz)) return std::nullopt;
    const double semitone = std::exp2(1.0 / 12.0);
    const auto lowLag = static_cast<std::size_t>(std::floor(kRate / (nominalHz * semitone)));
    const auto highLag = static_cast<std::size_t>(std::ceil(kRate * semitone / nominalHz));
    if (lowLag < 2 || frames <= kSkip + highLag) return std::nullopt;
    const std::size_t window = std::min(kWindow, frames - kSkip - highLag);
    if (static_cast<double>(window) < 8 * kRate / nominalHz) return std::nullopt;
    std::vector<double> x(window + highLag);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = stereo[2 * (kSkip + i)];

    // The squared difference of the window and the window `lag` later, for each lag in reach.
    std::vector<double> diff(highLag + 1, 0.0);
    std::size_t best = 0;
    double bestShare = 0;
    for (std::size_t lag = lowLag; lag <= highLag; ++lag) {
        double d = 0, energy = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const double a = x[i], b = x[i + lag];
            d += (a - b) * (a - b);
            energy += a * a + b * b;
        }
        diff[lag] = d;
        const double share = energy > 0 ? d / energy : 1.0;
        if (best == 0 || share < bestShare) {
            best = lag;
            bestShare = share;
        }
    }
    // A dip at the edge of the reach is a tone further off than a semitone (or none at all).
    if (best <= lowLag || best >= highLag || bestShare > kClearDip) return std::nullopt;
    // The bottom of the parabola through the dip and its neighbours.
    const double a = diff[best - 1], b = diff[best], c = diff[best + 1];
    const double curve = a - 2 * b + c;
    const double shift = curve > 0 ? 0.5 * (a - c) / curve : 0.0;
    return kRate / (static_cast<double>(best) + shift);
}

}  // namespace reference_tone
