// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kanvo {

// A serial queue: one named worker thread running submitted blocks in order.
// The destructor lets the queued work finish and joins the thread.
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }

    void async(std::function<void()> block);
    // Runs the block on the queue and waits for it. Called from the queue itself it runs inline.
    void sync(const std::function<void()>& block);
    // Waits until every block submitted so far has run. Returns false on timeout (ms < 0: no limit).
    bool waitUntilDrained(int timeoutMs = -1);
    bool isDrained() const;
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    QString label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> blocks_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs fn on the application's main thread and waits for it. On the main thread (or when
// there is no application object) it is a direct call.
void runOnMainSync(const std::function<void()>& fn);
// Queues fn to the main thread without waiting.
void runOnMainAsync(std::function<void()> fn);
bool isMainThread();

// Counts pieces of work in flight; notify() runs a block on a background thread once the
// count has reached zero.
class DispatchGroup {
public:
    DispatchGroup() = default;
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;
    ~DispatchGroup();

    void enter();
    void leave();
    // The block runs once, on the shared background pool, when the group is (or becomes) empty.
    void notify(std::function<void()> block);
    bool wait(int timeoutMs = -1);

private:
    void fire(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable empty_;
    int count_ = 0;
    std::function<void()> notify_;
};

// Runs a block on the shared background pool ("the global queue").
void runInBackground(std::function<void()> block);

// Names the calling thread (at most 15 bytes are kept by the kernel).
void setCurrentThreadName(const QString& name);

} // namespace kanvo
