// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kanvo {

// One run's stop request, handed down from the job to whatever does its work (the style
// tool's runner, the movie stylizer). Raising it is final. Workers that must act on a stop
// (signal a tool, cancel a movie) hook themselves on for as long as they work.
class CancelFlag {
public:
    CancelFlag() = default;
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    // Removes its hook when it goes; waits for a hook that is running on another thread.
    class Hook {
    public:
        Hook() = default;
        Hook(Hook&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), id_(o.id_) {}
        Hook& operator=(Hook&& o) noexcept;
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        ~Hook() { reset(); }
        void reset();

    private:
        friend class CancelFlag;
        Hook(const CancelFlag* flag, std::uint64_t id) : flag_(flag), id_(id) {}
        const CancelFlag* flag_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Raises the flag (any thread) and runs every hook once, on this thread.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    // Runs `onCancel` when the flag is raised, or at once when it already is. Hooks run
    // under the flag's lock: they must be short and must not hook or unhook.
    [[nodiscard]] Hook hook(std::function<void()> onCancel) const;

private:
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    mutable std::map<std::uint64_t, std::function<void()>> hooks_;
    mutable std::uint64_t nextId_ = 1;
};

} // namespace kanvo
