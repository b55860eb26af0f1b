/*
 * Carries a colour by value, with helpers that build new colours and clamp nothing.
 */
#pragma once
// An RGBA colour with components from 0 to 1 (not premultiplied).
namespace ui {

struct Color {
    double r = 0, g = 0, b = 0, a = 0;

    // Only r, g and b are divided; alpha is already 0 to 1, so rgb255(229, 229, 229) gives about
    // 0.898 three times and alpha 1.
    static constexpr Color rgb255(double r, double g, double b, double a = 1.0) {
        return {r / 255.0, g / 255.0, b / 255.0, a};
    }
    static constexpr Color clear() { return {0, 0, 0, 0}; }
    static constexpr Color white() { return {1, 1, 1, 1}; }
    static constexpr Color black() { return {0, 0, 0, 1}; }
    constexpr Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
    constexpr bool isClear() const { return a <= 0; }
    bool operator==(const Color&) const = default;
};

}  // namespace ui
