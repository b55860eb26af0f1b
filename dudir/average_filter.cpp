/*
 * Keeps the sum of the last n values in a ring of slots, so an add costs the same for any length.
 * An add replaces the oldest slot, shifts the earlier sums down by one and clears averageValid.
 * The next read works out the average and its derived values from the three sums, then sets the
 * flag again.
 */
#include "dudir/average_filter.h"

#include <cstdlib>

#include "platform/foundation/fatal.h"

namespace {
constexpr auto R = std::memory_order_relaxed;
}

// Existing slots are overwritten, not freed, so a filter already created must go through
// AverageFilterDestroy first.
void AverageFilterCreate(AverageFilter* filter, std::int32_t length) {
    DUDIR_ASSERT(filter != nullptr && length >= 0, "AverageFilterCreate");
    filter->length = length;
    filter->slots = nullptr;
    if (length >= 1) {
        filter->slots = static_cast<float*>(std::calloc(static_cast<std::size_t>(length), sizeof(float)));
        DUDIR_ASSERT(filter->slots != nullptr, "AverageFilterCreate");
    }
    filter->nextSlot = 0;
    for (auto* f : {&filter->average, &filter->sum, &filter->previousSum, &filter->sumBeforeThat,
                    &filter->previousAverage, &filter->rate, &filter->acceleration, &filter->reciprocalChange,
                    &filter->peak})
        f->store(0.0f, R);
    // With length 0 this flag stays 1, since an add needs a length of at least 1, so the average
    // is read without a division by 0.
    filter->averageValid.store(1, R);
    filter->busy.store(0, std::memory_order_release);
}

// Must not overlap an add: slots and nextSlot are plain fields, and busy is not taken here.
// Recomputing the sum also discards rounding error gathered by earlier adds.
void AverageFilterFill(AverageFilter* filter, float value) {
    DUDIR_ASSERT(filter != nullptr, "AverageFilterFill");
    for (std::int32_t i = 0; i < filter->length; ++i) filter->slots[i] = value;
    const float total = static_cast<float>(filter->length) * value;
    filter->average.store(value, R);
    filter->sum.store(total, R);
    filter->previousSum.store(total, R);
    filter->sumBeforeThat.store(total, R);
    filter->previousAverage.store(value, R);
    filter->rate.store(0.0f, R);
    filter->acceleration.store(0.0f, R);
    filter->reciprocalChange.store(0.0f, R);
    filter->peak.store(value, R);
    filter->nextSlot = 0;
    filter->averageValid.store(1, std::memory_order_release);
}

std::int32_t AverageFilterAdd(AverageFilter* filter, float x) {
    DUDIR_ASSERT(filter != nullptr && filter->length >= 1, "AverageFilterAdd");
    if (filter->busy.exchange(1, std::memory_order_acquire)) return 0;
    const float sum = filter->sum.load(R);
    filter->sumBeforeThat.store(filter->previousSum.load(R), R);
    filter->previousSum.store(sum, R);
    const float replaced = filter->slots[filter->nextSlot];
    // With slots 1, 2, 3, 4, sum 10 and nextSlot 0, adding 5 gives (10 - 1) + 5 = 14.
    const float newSum = (sum - replaced) + x;
    filter->sum.store(newSum, R);
    filter->slots[filter->nextSlot] = x;
    filter->nextSlot = (filter->nextSlot + 1) % filter->length;
    const float peak = filter->peak.load(R);
    if (x > peak || x < -peak) filter->peak.store(x, R);
    // Released after the sums are stored, so a reader that acquires this 0 sees them.
    filter->averageValid.store(0, std::memory_order_release);
    filter->busy.store(0, std::memory_order_release);
    return 1;
}

float AverageFilterAverage(AverageFilter* filter) {
    DUDIR_ASSERT(filter != nullptr, "AverageFilterAverage");
    if (filter->averageValid.load(std::memory_order_acquire)) return filter->average.load(R);
    const float n = static_cast<float>(filter->length);
    const float sum = filter->sum.load(R);
    const float prev = filter->previousSum.load(R);
    const float before = filter->sumBeforeThat.load(R);
    const float prevAverage = prev / n;
    const float average = sum / n;
    filter->previousAverage.store(prevAverage, R);
    filter->average.store(average, R);
    // Compares the last two adds, not the last two reads: sums 14 and 10 over 4 slots give 1.
    filter->rate.store((sum - prev) / n, R);
    filter->acceleration.store(((sum - prev) - (prev - before)) / n, R);
    filter->reciprocalChange.store(
        (average != 0.0f && prevAverage != 0.0f) ? 1.0f / average - 1.0f / prevAverage : 0.0f, R);
    filter->averageValid.store(1, std::memory_order_release);
    return average;
}

void AverageFilterDestroy(AverageFilter* filter) {
    if (!filter) return;
    std::free(filter->slots);
    filter->slots = nullptr;
    filter->length = 0;
}
