/*
 * Checks that a notification reaches only observers of its name, and that removing an observer or
 * losing its owner stops delivery. Without an executor the block runs inside post(); with one,
 * post() hands over a function and the block waits until that function is called.
 */
#include <gtest/gtest.h>

#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"

using namespace platform;

TEST(NotificationCenterTest, DeliversByNameWithUserInfo) {
    NotificationCenter center;
    std::vector<std::string> got;
    auto a = center.addObserver("route", [&](const Notification& n) { got.push_back("a:" + n.userInfo.at("why").text()); });
    center.addObserver("other", [&](const Notification&) { got.push_back("other"); });
    center.post("route", {{"why", "plugged"}});
    EXPECT_EQ(got, (std::vector<std::string>{"a:plugged"}));
    center.removeObserver(a);
    center.post("route");
    EXPECT_EQ(got.size(), 1u);
}

TEST(NotificationCenterTest, AnObserverWhoseOwnerIsGoneIsNeverCalled) {
    NotificationCenter center;
    int calls = 0;
    auto owner = std::make_shared<int>(0);
    center.addObserver("route", owner, [&](const Notification&) { ++calls; });
    center.post("route");
    EXPECT_EQ(calls, 1);
    owner.reset();
    center.post("route");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount("route"), 0u);
}

TEST(NotificationCenterTest, QueuedDeliveryIsDroppedWhenOwnerOrObserverGoesFirst) {
    NotificationCenter center;
    std::vector<std::function<void()>> queue;
    auto executor = [&](std::function<void()> f) { queue.push_back(std::move(f)); };
    int calls = 0;
    auto owner = std::make_shared<int>(0);
    center.addObserver("n", owner, [&](const Notification&) { ++calls; }, executor);
    auto token = center.addObserver("n", [&](const Notification&) { ++calls; }, executor);
    center.post("n");
    // Both deliveries are queued while owner and token are still live, so zero calls below means
    // each queued function checks again when it runs.
    ASSERT_EQ(queue.size(), 2u);
    owner.reset();
    center.removeObserver(token);
    for (auto& f : queue) f();
    EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, ObserverMayRemoveItselfAndPostAgain) {
    NotificationCenter center;
    int calls = 0;
    // Declared first because the block captures it by reference; addObserver() has filled it in
    // before post() runs the block.
    NotificationCenter::Token self = 0;
    self = center.addObserver("n", [&](const Notification&) {
        ++calls;
        center.removeObserver(self);
        // The removal must already count here, inside the outer delivery, or this post would call
        // the block again without end.
        center.post("n");
    });
    center.post("n");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, MainExecutorDeliversOnTheMainLoop) {
    auto& loop = MainLoop::main();
    int calls = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        "bg", [&](const Notification&) { ++calls; }, NotificationCenter::mainExecutor());
    NotificationCenter::defaultCenter().post("bg");
    EXPECT_EQ(calls, 0);
    loop.runOnce();
    EXPECT_EQ(calls, 1);
    // The default center outlives this test and the block refers to a local, so the observer must
    // go before returning.
    NotificationCenter::defaultCenter().removeObserver(token);
}
