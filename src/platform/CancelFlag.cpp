// SPDX-License-Identifier: GPL-3.0-or-later
#include "CancelFlag.h"

namespace kanvo {

// Drops this hook's own registration first, then takes over o's; o is left empty, so its
// destructor removes nothing.
CancelFlag::Hook& CancelFlag::Hook::operator=(Hook&& o) noexcept {
    if (this != &o) {
        reset();
        flag_ = std::exchange(o.flag_, nullptr);
        id_ = o.id_;
    }
    return *this;
}

void CancelFlag::Hook::reset() {
    if (!flag_) return;
    // Taking the flag's lock waits out a cancel() that is running hooks on another thread, so this
    // hook's callback cannot still be running once reset() returns.
    std::lock_guard lock(flag_->mutex_);
    flag_->hooks_.erase(id_);
    flag_ = nullptr;
}

void CancelFlag::cancel() {
    std::lock_guard lock(mutex_);
    // exchange lets only the first cancel() run the hooks; later calls return at once.
    if (cancelled_.exchange(true)) return;
    for (auto& [id, onCancel] : hooks_)
        onCancel();
}

CancelFlag::Hook CancelFlag::hook(std::function<void()> onCancel) const {
    std::lock_guard lock(mutex_);
    if (cancelled_.load()) {
        onCancel();
        return {};
    }
    const std::uint64_t id = nextId_++;
    hooks_.emplace(id, std::move(onCancel));
    return Hook(this, id);
}

} // namespace kanvo
