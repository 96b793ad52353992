// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kanvo::gen {

// A fixed set of named worker threads that, together with the calling thread, run the
// items of one parallel loop at a time. Items are handed out in order from a shared counter.
class ThreadPool {
public:
    // `threads` counts the calling thread too; 0 means one per core.
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls fn(item, thread) for every item in [0, count); thread is in [0, size()).
    // Returns when all items are done. Not reentrant.
    void parallelFor(std::int64_t count, const std::function<void(std::int64_t, int)>& fn);

private:
    void workerLoop(int index);
    void runItems(int thread);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;
    int busy_ = 0;
    bool quit_ = false;
    const std::function<void(std::int64_t, int)>* fn_ = nullptr;
    std::int64_t count_ = 0;
    std::atomic<std::int64_t> next_{0};
};

} // namespace kanvo::gen
