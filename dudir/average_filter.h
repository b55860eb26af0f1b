#pragma once
// AverageFilter: a moving average over n float slots with its running sum kept incrementally in
// single precision. One thread adds (the audio input thread for the tuner's level), others read the
// average; every shared field is a relaxed atomic so readers see whole values, and the busy flag
// drops an add that overlaps another add on the same filter.
#include <atomic>
#include <cstdint>

struct AverageFilter {
    std::int32_t length = 0;
    float* slots = nullptr;
    std::int32_t nextSlot = 0;
    std::atomic<float> average{0};
    std::atomic<float> sum{0};
    std::atomic<float> previousSum{0};
    std::atomic<float> sumBeforeThat{0};
    std::atomic<float> previousAverage{0};
    std::atomic<float> rate{0};
    std::atomic<float> acceleration{0};
    std::atomic<float> reciprocalChange{0};
    std::atomic<float> peak{0};
    std::atomic<std::uint8_t> averageValid{1};
    std::atomic<std::uint8_t> busy{0};
};

void AverageFilterCreate(AverageFilter* filter, std::int32_t length);
void AverageFilterFill(AverageFilter* filter, float value);
// 1 when the value was taken, 0 when it was dropped because another add was running.
std::int32_t AverageFilterAdd(AverageFilter* filter, float value);
float AverageFilterAverage(AverageFilter* filter);
// Releases the slots (tests and tools; the tuner's filters live for the whole process).
void AverageFilterDestroy(AverageFilter* filter);
