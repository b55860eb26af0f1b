// The lock-free list under the image list: order, removal, reuse of nodes removed while a reader
// stood on the list, and a writer racing a reader (run under ThreadSanitizer too).
#include "crashcore/async_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<int> contents(rccrash_async_list<int>& list) {
    std::vector<int> out;
    list.set_reading(true);
    for (auto* n = list.next(nullptr); n; n = list.next(n)) out.push_back(n->get());
    list.set_reading(false);
    return out;
}

}  // namespace

TEST(CrashAsyncList, AppendPrependRemove) {
    rccrash_async_list<int> list;
    EXPECT_EQ(list.next(nullptr), nullptr);
    list.append(1);
    list.append(2);
    list.prepend(0);
    list.append(3);
    EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 3}));
    list.remove(42);  // absent: nothing changes
    EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 3}));
    list.remove(0);  // head
    list.remove(3);  // tail
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2}));
    list.append(4);  // after removing the tail, appends go after the new tail
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 4}));
    list.remove(2);
    list.remove(1);
    list.remove(4);
    EXPECT_TRUE(contents(list).empty());
    list.prepend(5);
    EXPECT_EQ(contents(list), (std::vector<int>{5}));
    EXPECT_EQ(list.free_count(), 0);  // nobody was reading: nodes were freed
}

TEST(CrashAsyncList, NodesRemovedWhileReadingAreKeptAndReused) {
    rccrash_async_list<int> list;
    list.append(1);
    list.append(2);
    list.append(3);
    list.set_reading(true);
    auto* standing = list.next(list.next(nullptr));  // on 2
    list.remove(2);
    EXPECT_EQ(list.free_count(), 1);
    // The reader standing on the removed node still reads valid memory.
    EXPECT_EQ(standing->get(), 2);
    list.set_reading(false);
    list.append(9);
    EXPECT_EQ(list.free_count(), 0);
    EXPECT_EQ(standing->get(), 9);  // the same node, reused
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3, 9}));
}

TEST(CrashAsyncList, ReaderRacesWriter) {
    rccrash_async_list<int> list;
    for (int i = 0; i < 8; ++i) list.append(i);
    std::atomic<bool> done{false};
    std::atomic<long> seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            list.set_reading(true);
            long n = 0;
            for (auto* node = list.next(nullptr); node && n < 1000; node = list.next(node)) {
                n += node->get() >= 0;
            }
            list.set_reading(false);
            seen.fetch_add(n);
        }
    });
    for (int round = 0; round < 100000; ++round) {
        list.append(1000 + round);
        list.remove(round % 3 == 0 ? 1000 + round : 1000 + round - 1);
        if (round % 3 == 0) continue;
        list.remove(1000 + round);
    }
    done.store(true);
    reader.join();
    EXPECT_GT(seen.load(), 0);
    std::vector<int> rest = contents(list);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rest[i], i);
}
