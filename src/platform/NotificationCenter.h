// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kanvo {

// What a notification carries: nothing, a string or a number.
using Payload = std::variant<std::monostate, QString, double>;

// Named notifications delivered synchronously on the posting thread.
// Observers are registered with a token; destroying the token unregisters the
// observer and waits for calls of it that are running on other threads, so a
// handler never runs after its owner has gone. Handlers are called outside the
// centre's lock and may post or (un)register themselves.
class NotificationCenter {
    struct Observer;

public:
    class Token {
    public:
        Token() = default;
        Token(Token&&) noexcept;
        Token& operator=(Token&&) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token();
        void reset();
        explicit operator bool() const { return static_cast<bool>(observer_); }

    private:
        friend class NotificationCenter;
        Token(NotificationCenter* center, std::shared_ptr<Observer> observer)
            : center_(center), observer_(std::move(observer)) {}
        NotificationCenter* center_ = nullptr;
        std::shared_ptr<Observer> observer_;
    };

    using Handler = std::function<void(const Payload&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    [[nodiscard]] Token addObserver(const QString& name, Handler handler);
    void post(const QString& name, const Payload& payload = {});
    std::size_t observerCount(const QString& name) const;

private:
    void remove(const std::shared_ptr<Observer>& observer);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
};

inline const QString* payloadString(const Payload& p) {
    return std::get_if<QString>(&p);
}
inline const double* payloadNumber(const Payload& p) {
    return std::get_if<double>(&p);
}

} // namespace kanvo
