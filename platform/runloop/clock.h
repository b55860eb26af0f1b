#pragma once
// Monotonic time in integer nanoseconds. The real clock follows std::chrono::steady_clock; the
// virtual clock moves only when told to, so tests can say "exactly 0.5 s later".
#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

using Nanos = std::int64_t;

constexpr Nanos kNanosPerSecond = 1'000'000'000;
// The longest span the clock holds, in seconds (about 126 years): a moment that far from now is
// still a number of nanoseconds the clock can hold, with room for the time since the clock began.
constexpr double kLongestSpanSeconds = 4e9;
// Seconds to nanoseconds, rounded to the nearest nanosecond; a span beyond the longest the clock
// holds is the longest (not a number is none), never a value wrapped around.
constexpr Nanos secondsToNanos(double seconds) {
    if (seconds != seconds) return 0;
    if (seconds > kLongestSpanSeconds) seconds = kLongestSpanSeconds;
    if (seconds < -kLongestSpanSeconds) seconds = -kLongestSpanSeconds;
    return static_cast<Nanos>(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5));
}
constexpr double nanosToSeconds(Nanos n) { return static_cast<double>(n) / 1e9; }

class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;
    virtual bool isVirtual() const = 0;
};

class RealClock final : public Clock {
public:
    Nanos now() const override;
    bool isVirtual() const override { return false; }
};

class VirtualClock final : public Clock {
public:
    explicit VirtualClock(Nanos start = 0) : now_(start) {}
    Nanos now() const override { return now_.load(std::memory_order_acquire); }
    bool isVirtual() const override { return true; }
    void set(Nanos t) { now_.store(t, std::memory_order_release); }
    void advance(Nanos d) { now_.fetch_add(d, std::memory_order_acq_rel); }

private:
    std::atomic<Nanos> now_;
};

// Wall-clock seconds since 1970 (for time stamps; never for measuring intervals).
double wallTimeSeconds();

}  // namespace platform
