// SPDX-License-Identifier: GPL-3.0-or-later
#include "ThreadPool.h"

#include <pthread.h>

#include <string>

namespace kanvo::gen {

ThreadPool::ThreadPool(int threads) {
    // `threads` counts the calling thread, so workers get indices 1 to threads-1 and the caller is
    // thread 0; for example, 4 gives three workers.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < threads; ++i)
        workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        // quit_ is set under the mutex so that a worker between checking its wait predicate and
        // sleeping cannot miss it.
        quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_)
        t.join();
}

void ThreadPool::parallelFor(std::int64_t count, const std::function<void(std::int64_t, int)>& fn) {
    if (count <= 0) return;
    // With no workers or a single item, the items run inline as thread 0, with no locking.
    if (workers_.empty() || count == 1) {
        for (std::int64_t i = 0; i < count; ++i)
            fn(i, 0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        fn_ = &fn;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        busy_ = static_cast<int>(workers_.size());
        // A new generation wakes each worker once for this loop, and busy_ counts the workers that
        // must report back before the call returns.
        ++generation_;
    }
    wake_.notify_all();
    runItems(0);
    std::unique_lock lock(mutex_);
    // The caller takes items too, then waits until every worker has drained the counter.
    done_.wait(lock, [this] { return busy_ == 0; });
    fn_ = nullptr;
}

void ThreadPool::runItems(int thread) {
    // fetch_add hands each index to exactly one thread; relaxed order suffices because fn_ and
    // count_ were published under the mutex.
    for (std::int64_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
         i = next_.fetch_add(1, std::memory_order_relaxed))
        (*fn_)(i, thread);
}

void ThreadPool::workerLoop(int index) {
    const std::string name = "gen-worker-" + std::to_string(index);
    // Thread names are cut to 15 characters, the pthread name limit without its terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::uint64_t seen = 0;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // Comparing with `seen` keeps a spurious wakeup from rerunning a finished loop.
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
        }
        runItems(index);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        done_.notify_one();
    }
}

} // namespace kanvo::gen
