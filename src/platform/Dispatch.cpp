// SPDX-License-Identifier: GPL-3.0-or-later
#include "Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

#include <pthread.h>

namespace kanvo {

void setCurrentThreadName(const QString& name) {
    // The kernel keeps at most 16 bytes including the terminator, so the name is cut to 15 bytes.
    QByteArray n = name.toUtf8().left(15);
    pthread_setname_np(pthread_self(), n.constData());
}

SerialQueue::SerialQueue(QString label) : label_(std::move(label)) {
    // Started last in the constructor, after label_ is set, because run() reads the members at
    // once.
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // Joining a thread from itself is an error, so a queue destroyed by one of its own blocks
        // detaches instead.
        if (isCurrent())
            thread_.detach(); // destroyed by its own last block: the loop exits on its own
        else
            thread_.join();
    }
}

void SerialQueue::run() {
    setCurrentThreadName(label_);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !blocks_.empty(); });
        // A wake with an empty queue ends the loop only when stopping; blocks still queued run
        // before stopping is acted on.
        if (blocks_.empty()) {
            if (stopping_) return;
            continue;
        }
        auto block = std::move(blocks_.front());
        blocks_.pop_front();
        busy_ = true;
        // The lock is released while the block runs, so other threads, and the block itself, can
        // queue more work.
        lock.unlock();
        block();
        // Destroys the block, and everything it captured, before busy_ clears, so
        // waitUntilDrained() returns only after those destructors have run.
        block = nullptr;
        lock.lock();
        busy_ = false;
        if (blocks_.empty()) drained_.notify_all();
        if (stopping_ && blocks_.empty()) return;
    }
}

void SerialQueue::async(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& block) {
    // Running inline on the queue's own thread avoids waiting on a block that could only run after
    // the current one ends.
    if (isCurrent()) {
        block();
        return;
    }
    // These live on the caller's stack; the caller does not return until done is set, so the
    // references the block captures stay valid.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        block();
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

bool SerialQueue::waitUntilDrained(int timeoutMs) {
    std::unique_lock lock(mutex_);
    auto pred = [&] { return blocks_.empty() && !busy_; };
    if (timeoutMs < 0) {
        drained_.wait(lock, pred);
        return true;
    }
    return drained_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool SerialQueue::isDrained() const {
    std::lock_guard lock(mutex_);
    return blocks_.empty() && !busy_;
}

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void runOnMainSync(const std::function<void()>& fn) {
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // BlockingQueuedConnection holds this thread until the main thread has run fn, which is why
    // capturing fn by reference holds.
    QMetaObject::invokeMethod(
        app, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

void runOnMainAsync(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Waits until the count is zero, so no pending leave() reaches a destroyed group.
DispatchGroup::~DispatchGroup() {
    wait();
}

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::unique_lock lock(mutex_);
    // Extra leave() calls do not push the count below zero; each call that finds it at zero fires
    // again.
    if (count_ > 0) --count_;
    if (count_ == 0) fire(lock);
}

void DispatchGroup::notify(std::function<void()> block) {
    std::unique_lock lock(mutex_);
    // Only one notify block is held: a later call replaces one that has not run yet.
    notify_ = std::move(block);
    if (count_ == 0) fire(lock);
}

void DispatchGroup::fire(std::unique_lock<std::mutex>& lock) {
    empty_.notify_all();
    if (!notify_) return;
    // The block is moved out before the lock is released, so it runs once and not under the
    // group's lock.
    auto block = std::move(notify_);
    notify_ = nullptr;
    lock.unlock();
    runInBackground(std::move(block));
}

bool DispatchGroup::wait(int timeoutMs) {
    std::unique_lock lock(mutex_);
    auto pred = [&] { return count_ == 0; };
    if (timeoutMs < 0) {
        empty_.wait(lock, pred);
        return true;
    }
    return empty_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

void runInBackground(std::function<void()> block) {
    QThreadPool::globalInstance()->start([b = std::move(block)] {
        setCurrentThreadName(QStringLiteral("background"));
        b();
    });
}

} // namespace kanvo
