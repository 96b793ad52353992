// SPDX-License-Identifier: GPL-3.0-or-later
#include "NotificationCenter.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kanvo;

TEST(NotificationCenter, DeliversToObserversOfTheNameInOrderWithPayload) {
    NotificationCenter nc;
    QStringList seen;
    auto t1 = nc.addObserver("a", [&](const Payload& p) { seen << "1:" + *payloadString(p); });
    auto t2 = nc.addObserver("b", [&](const Payload&) { seen << "b"; });
    auto t3 = nc.addObserver(
        "a", [&](const Payload& p) { seen << QString("2:%1").arg(std::holds_alternative<QString>(p)); });
    nc.post("a", QString("x"));
    EXPECT_EQ(seen, (QStringList{"1:x", "2:1"}));
    double got = 0;
    auto t4 = nc.addObserver("n", [&](const Payload& p) { got = payloadNumber(p) ? *payloadNumber(p) : -1; });
    nc.post("n", 0.25);
    EXPECT_DOUBLE_EQ(got, 0.25);
    nc.post("n");
    EXPECT_DOUBLE_EQ(got, -1);
}

TEST(NotificationCenter, DestroyedTokenUnregisters) {
    NotificationCenter nc;
    int calls = 0;
    {
        auto t = nc.addObserver("a", [&](const Payload&) { ++calls; });
        nc.post("a");
        EXPECT_EQ(nc.observerCount("a"), 1u);
    }
    nc.post("a");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nc.observerCount("a"), 0u);
}

TEST(NotificationCenter, HandlerMayUnregisterItselfAndPostAgain) {
    NotificationCenter nc;
    int calls = 0;
    NotificationCenter::Token t;
    t = nc.addObserver("a", [&](const Payload&) {
        ++calls;
        nc.post("other");
        t.reset();
    });
    nc.post("a");
    nc.post("a");
    EXPECT_EQ(calls, 1);
}

// Posting from several threads while owners come and go: a handler never runs after its
// token is gone (the owner's state would be dangling). Each round waits for a delivery to its
// own observer before dropping the token, so tokens die while calls are in flight however the
// posters are scheduled.
TEST(NotificationCenter, TokenDestructionWaitsForRunningCallsOnOtherThreads) {
    NotificationCenter nc;
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::mutex mutex;
    std::condition_variable deliveredMore;
    std::vector<std::thread> posters;
    for (int i = 0; i < 3; ++i)
        posters.emplace_back([&] {
            while (!stop)
                nc.post("tick", 1.0);
        });
    int roundsWithDelivery = 0;
    for (int round = 0; round < 200; ++round) {
        auto alive = std::make_unique<std::atomic<bool>>(true);
        auto* flag = alive.get();
        const long before = delivered.load();
        auto token = nc.addObserver("tick", [flag, &delivered, &mutex, &deliveredMore](const Payload&) {
            EXPECT_TRUE(flag->load());
            {
                std::lock_guard lock(mutex);
                ++delivered;
            }
            deliveredMore.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            if (deliveredMore.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return delivered.load() > before; }))
                ++roundsWithDelivery;
        }
        token.reset();
        alive->store(false); // after reset no call may observe this
        alive.reset();
    }
    stop = true;
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(roundsWithDelivery, 200);
}
