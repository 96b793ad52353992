// SPDX-License-Identifier: GPL-3.0-or-later
#include "NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace kanvo {

// Shared through shared_ptr by the centre's list, the token and each post in progress, so it lives
// on after removal while a call still runs. `callers` holds one entry per running call, so nested
// posts on one thread add that thread more than once.
struct NotificationCenter::Observer {
    QString name;
    Handler handler;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;      // calls in progress
    bool removed = false; // no new calls once set
    std::vector<std::thread::id> callers;
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

// Registered under the centre's lock. The token keeps both the centre and the observer, and
// unregisters through them.
NotificationCenter::Token NotificationCenter::addObserver(const QString& name, Handler handler) {
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
    return Token(this, std::move(observer));
}

// Matching observers are copied under the lock and the lock is released before any handler runs.
// Handlers can therefore post or (un)register without deadlock; observers added meanwhile miss
// this post.
void NotificationCenter::post(const QString& name, const Payload& payload) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observers_)
            if (o->name == name) targets.push_back(o);
    }
    const auto self = std::this_thread::get_id();
    for (const auto& o : targets) {
        {
            std::lock_guard lock(o->mutex);
            // The observer may have been removed after the copy was taken; it is then skipped.
            if (o->removed) continue;
            ++o->running;
            o->callers.push_back(self);
        }
        // The destructor runs even when the handler throws. It undoes the count and the caller
        // entry, and wakes a waiting remove() when no call is left.
        struct Done {
            Observer* o;
            std::thread::id self;
            ~Done() {
                std::lock_guard lock(o->mutex);
                --o->running;
                auto it = std::find(o->callers.begin(), o->callers.end(), self);
                if (it != o->callers.end()) o->callers.erase(it);
                if (o->running == 0) o->idle.notify_all();
            }
        } done{o.get(), self};
        o->handler(payload);
    }
}

std::size_t NotificationCenter::observerCount(const QString& name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o->name == name; }));
}

// The observer leaves the list first so that later posts miss it, and is marked removed so that
// copies already taken skip it. remove() then waits until the only running calls are on this
// thread. A handler on thread A dropping its own token gives running 1 and mine 1, so it returns
// at once. With another call on B, running is 2 and it waits for B.
void NotificationCenter::remove(const std::shared_ptr<Observer>& observer) {
    {
        std::lock_guard lock(mutex_);
        observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
    }
    std::unique_lock lock(observer->mutex);
    observer->removed = true;
    const auto self = std::this_thread::get_id();
    // Wait for calls on other threads; a handler that unregisters itself must not wait on itself.
    observer->idle.wait(lock, [&] {
        const auto mine = std::count(observer->callers.begin(), observer->callers.end(), self);
        return observer->running == mine;
    });
}

NotificationCenter::Token::Token(Token&& other) noexcept
    : center_(std::exchange(other.center_, nullptr)), observer_(std::move(other.observer_)) {}

// The current registration is dropped first, which may wait for running calls, before taking over
// the other token's.
NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::exchange(other.center_, nullptr);
        observer_ = std::move(other.observer_);
    }
    return *this;
}

NotificationCenter::Token::~Token() {
    reset();
}

// Afterwards the token is empty, so a second reset or the destructor does nothing.
void NotificationCenter::Token::reset() {
    if (center_ && observer_) center_->remove(observer_);
    center_ = nullptr;
    observer_.reset();
}

} // namespace kanvo
