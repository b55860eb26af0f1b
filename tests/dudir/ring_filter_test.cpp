// The sample ring and the level filter.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dudir/average_filter.h"
#include "dudir/sat_ring.h"

namespace {

// Checks the sample ring and the running-average level filter by feeding them known values and
// comparing what comes back. The fixture writes frames that carry their own running number, so a
// window read back shows which frames it holds and in what order. Its ring hands out windows of
// 3500 frames, but only once 3502 have gone in. The filter tests use two slots, which keeps the
// averages and the values derived from them easy to work out by hand.
class TunerRing : public ::testing::Test {
  protected:
    void SetUp() override {
        SatRingCreate(&ring, 3500, 1, 2);
        // The reset has to follow the create: a read or write on a ring that was only created
        // aborts, as the death test expects.
        SatRingReset(&ring);
    }
    void TearDown() override { SatRingDestroy(&ring); }
    // Writes frames numbered next, next+1, ...
    void writeNumbered(int count) {
        std::vector<std::int16_t> f(static_cast<size_t>(count));
        // The numbers must fit 16 bits to stay distinct; the longest run in these tests ends below
        // 23500, short of 32767.
        for (auto& v : f) v = static_cast<std::int16_t>(next++);
        SatRingWriteFrames(&ring, f.data(), count);
    }
    std::vector<std::int16_t> read(std::int32_t* result) {
        // The -1 filler tells slots the read left alone from the zeros it writes while the ring is
        // not yet full.
        std::vector<std::int16_t> out(3500, -1);
        *result = SatRingRead(&ring, out.data());
        return out;
    }
    SatRing ring;
    int next = 1;
};

TEST_F(TunerRing, IsEmptyUntilEverySlotHoldsASampleThenLeavesOutNewestAndOldest) {
    writeNumbered(1024);
    writeNumbered(1024);
    writeNumbered(1024);
    writeNumbered(429);  // 3501 frames
    std::int32_t result = -1;
    auto window = read(&result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::count(window.begin(), window.end(), 0), 3500);

    writeNumbered(1);  // 3502: full
    window = read(&result);
    EXPECT_EQ(result, 2);
    for (int i = 0; i < 3500; ++i) ASSERT_EQ(window[size_t(i)], i + 2) << i;
}

TEST_F(TunerRing, WriteOfExactlyTheRoomLeftWrapsToTheStart) {
    writeNumbered(1751);
    writeNumbered(1751);
    // 1751 + 1751 = 3502 fills the last slot, so the position must be back at the start, not one
    // past the end.
    EXPECT_EQ(ring.writePosition.load(), ring.bufferStart);
    writeNumbered(100);
    writeNumbered(3402);  // exactly the room left
    EXPECT_EQ(ring.writePosition.load(), ring.bufferStart);
}

TEST_F(TunerRing, WindowsMatchAModelAcrossMixedWritesAndSeams) {
    std::deque<std::int16_t> model;
    std::mt19937 rng(7);
    // 3501 is one frame short of a full lap, and mixing it with small and odd sizes moves the seam
    // to a different place in the window from read to read.
    const int sizes[] = {1, 1024, 3501, 17, 999, 3000};
    while (next < 20000) {
        int n = sizes[rng() % 6];
        for (int i = 0; i < n; ++i) model.push_back(static_cast<std::int16_t>(next + i));
        writeNumbered(n);
        while (model.size() > 3502) model.pop_front();
        std::int32_t result;
        auto window = read(&result);
        // next is one past the last number written, so next > 3502 means at least 3502 frames have
        // gone in.
        ASSERT_EQ(result, next > 3502 ? 2 : 0);
        if (result == 0) continue;
        // The 3500 frames before the newest, oldest first.
        for (int i = 0; i < 3500; ++i)
            ASSERT_EQ(window[size_t(i)], model[size_t(i) + 1]) << "after frame " << next;
    }
}

TEST_F(TunerRing, OversizedWriteKeepsItsNewestFrames) {
    writeNumbered(5000);  // more than the ring can hold at once
    std::int32_t result;
    auto window = read(&result);
    ASSERT_EQ(result, 2);
    // Of 5000 frames the ring keeps 1499 to 5000; without the oldest and the newest the window
    // runs from 1500 to 4999.
    EXPECT_EQ(window.front(), 5000 - 3501 + 1);
    EXPECT_EQ(window.back(), 4999);
}

TEST(SatRingDeathTest, BrokenPreconditionsStopNamingTheFunction) {
    SatRing ring;
    SatRingCreate(&ring, 16, 1, 2);
    std::int16_t buf[32] = {};
    // A death statement runs in a child process, so this ring stays as created and can still be
    // destroyed at the end.
    EXPECT_DEATH(SatRingRead(&ring, buf), "SatRingRead");
    EXPECT_DEATH(SatRingWriteFrames(&ring, buf, 1), "SatRingWriteFrames");
    EXPECT_DEATH(SatRingCreate(nullptr, 16, 1, 2), "SatRingCreate");
    SatRingDestroy(&ring);
}

TEST(AverageFilter, FollowsTheRunningSum) {
    AverageFilter f;
    AverageFilterCreate(&f, 2);
    EXPECT_EQ(AverageFilterAverage(&f), 0.0f);
    EXPECT_EQ(AverageFilterAdd(&f, -70.0f), 1);
    // The sum is divided by the two slots, not by the number of adds: (-70 + 0) / 2 = -35.
    EXPECT_EQ(AverageFilterAverage(&f), -35.0f);

    AverageFilterFill(&f, -50.0f);
    EXPECT_EQ(AverageFilterAverage(&f), -50.0f);
    AverageFilterAdd(&f, -70.0f);
    EXPECT_EQ(AverageFilterAverage(&f), -60.0f);
    AverageFilterAdd(&f, -70.0f);
    EXPECT_EQ(AverageFilterAverage(&f), -70.0f);
    // The rate is the new average less the one before it: -70 - (-60) = -10.
    EXPECT_FLOAT_EQ(f.rate.load(), -10.0f);
    AverageFilterDestroy(&f);
}

// What readers see: the average and the values derived with it describe the filter after its last
// add, however often it is read and whether or not it was read between adds (a read changes
// nothing that a later read sees).
TEST(AverageFilter, ReadsSeeTheLastAddHoweverOftenTheyCome) {
    // One add and the state it must leave. In the third step -40 joins -70: the average is -55,
    // the rate -55 + 70 = 15 and the acceleration 15 - (-10) = 25.
    struct Step {
        float add;
        float average, previousAverage, rate, acceleration;
    };
    // A 2-slot filter filled with -50.
    const Step steps[] = {
        {-70, -60, -50, -10, -10},
        {-70, -70, -60, -10, 0},
        {-40, -55, -70, 15, 25},
        {-40, -40, -55, 15, 0},
    };
    const auto check = [](AverageFilter& f, const Step& s) {
        EXPECT_EQ(AverageFilterAverage(&f), s.average);
        EXPECT_EQ(f.previousAverage.load(), s.previousAverage);
        EXPECT_EQ(f.rate.load(), s.rate);
        EXPECT_EQ(f.acceleration.load(), s.acceleration);
        EXPECT_FLOAT_EQ(f.reciprocalChange.load(), 1.0f / s.average - 1.0f / s.previousAverage);
    };
    for (int reads : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(reads) + " reads after each add");
        AverageFilter f;
        AverageFilterCreate(&f, 2);
        AverageFilterFill(&f, -50.0f);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(AverageFilterAverage(&f), -50.0f);
            EXPECT_EQ(f.rate.load(), 0.0f);
        }
        for (const Step& s : steps) {
            SCOPED_TRACE("after adding " + std::to_string(s.add));
            ASSERT_EQ(AverageFilterAdd(&f, s.add), 1);
            for (int r = 0; r < reads; ++r) check(f, s);
        }
        // With no reads between adds this is the first look since the fill, so the derived values
        // must come from the adds themselves; the repeat shows that a read does not move them on.
        check(f, steps[std::size(steps) - 1]);
        check(f, steps[std::size(steps) - 1]);
        AverageFilterDestroy(&f);
    }
}

TEST(AverageFilter, AddWhileBusyIsDroppedAndPeakKeepsItsQuirk) {
    AverageFilter f;
    AverageFilterCreate(&f, 2);
    AverageFilterAdd(&f, 3.0f);
    EXPECT_EQ(f.peak.load(), 3.0f);
    f.busy.store(1);
    EXPECT_EQ(AverageFilterAdd(&f, 50.0f), 0);
    EXPECT_EQ(f.sum.load(), 3.0f);
    f.busy.store(0);
    AverageFilterAdd(&f, -5.0f);  // below the negated peak: replaces it
    EXPECT_EQ(f.peak.load(), -5.0f);
    // The sum is never recomputed: one infinity poisons the filter for good (the tuner never adds one).
    AverageFilterAdd(&f, INFINITY);
    AverageFilterAdd(&f, 1.0f);
    // This add pushes the infinity out of its slot, and infinity minus infinity is NaN, which
    // stays in the sum.
    AverageFilterAdd(&f, 1.0f);
    EXPECT_TRUE(std::isnan(AverageFilterAverage(&f)));
    AverageFilterDestroy(&f);
}

}  // namespace
