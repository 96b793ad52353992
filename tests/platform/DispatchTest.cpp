// SPDX-License-Identifier: GPL-3.0-or-later
#include "Dispatch.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

using namespace kanvo;

TEST(SerialQueue, RunsBlocksInOrderOnOneNamedThread) {
    SerialQueue q("netQueue");
    std::vector<int> order;
    std::thread::id ids[3];
    for (int i = 0; i < 3; ++i)
        q.async([&, i] {
            order.push_back(i);
            ids[i] = std::this_thread::get_id();
        });
    char name[16] = {};
    // sync() is queued after the three async blocks on the same serial queue, so they have all run
    // by the time it returns. The 16 byte buffer is the Linux limit for thread names, including
    // the terminating NUL.
    q.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    EXPECT_TRUE(q.waitUntilDrained(5000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_NE(ids[0], std::this_thread::get_id());
    EXPECT_STREQ(name, "netQueue");
}

TEST(SerialQueue, DestructorFinishesQueuedWork) {
    std::atomic<int> n{0};
    {
        // Leaving this scope destroys the queue while blocks may still be pending; all 50 must
        // have run before the count is checked.
        SerialQueue q("q");
        for (int i = 0; i < 50; ++i)
            q.async([&] { ++n; });
    }
    EXPECT_EQ(n.load(), 50);
}

TEST(Dispatch, RunOnMainSyncRunsOnMainThreadAndWaits) {
    SerialQueue q("worker");
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    q.async([&] {
        // The worker stays inside runOnMainSync until the main thread has run the block, so
        // returned becomes true only after ranOnMain has been set.
        runOnMainSync([&] { ranOnMain = isMainThread(); });
        returned = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return returned.load(); }));
    EXPECT_TRUE(ranOnMain.load());
}

TEST(DispatchGroup, NotifiesOnceWhenEmptyOnAnotherThread) {
    DispatchGroup g;
    std::atomic<int> fired{0};
    std::atomic<bool> onMain{true};
    // Two enters and then a notify: the first leave leaves one member and must not fire, and the
    // second leave empties the group and fires it.
    g.enter();
    g.enter();
    g.notify([&] {
        onMain = isMainThread();
        ++fired;
    });
    g.leave();
    EXPECT_EQ(fired.load(), 0);
    g.leave();
    ASSERT_TRUE(test::waitUntil([&] { return fired.load() == 1; }));
    // onMain starts as true, so this check passes only if the notify block really ran off the main
    // thread.
    EXPECT_FALSE(onMain.load());
    // The group is empty by now, so wait() is expected to succeed within the timeout.
    EXPECT_TRUE(g.wait(1000));
}
