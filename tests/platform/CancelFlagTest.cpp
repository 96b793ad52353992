// SPDX-License-Identifier: GPL-3.0-or-later
#include "CancelFlag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kanvo;

// Hooks a and b are registered and c is dropped at the end of its scope. b.reset() unhooks b
// before cancel(), so only a can run, and the second cancel() must not run it again.
TEST(CancelFlag, HooksRunOnceWhileHookedAndAtOnceWhenRaisedAlready) {
    CancelFlag flag;
    int first = 0, second = 0, gone = 0;
    CancelFlag::Hook a = flag.hook([&] { ++first; });
    CancelFlag::Hook b = flag.hook([&] { ++second; });
    {
        CancelFlag::Hook c = flag.hook([&] { ++gone; });
    } // unhooked: never runs
    b.reset();
    EXPECT_FALSE(flag.isCancelled());
    flag.cancel();
    flag.cancel(); // raising is final; hooks run once
    EXPECT_TRUE(flag.isCancelled());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(gone, 0);

    int late = 0;
    // A flag that is already raised runs the new hook inside hook() itself, before the call
    // returns.
    CancelFlag::Hook d = flag.hook([&] { ++late; });
    EXPECT_EQ(late, 1) << "a flag raised already runs the hook at once";
}

TEST(CancelFlag, RaisedFromAnotherThreadReachesTheHook) {
    CancelFlag flag;
    std::atomic<int> runs{0};
    CancelFlag::Hook h = flag.hook([&] { ++runs; });
    // The hook runs on the cancelling thread, so the counter is atomic, and join() makes its value
    // visible here.
    std::thread t([&] { flag.cancel(); });
    t.join();
    EXPECT_EQ(runs.load(), 1);
}
