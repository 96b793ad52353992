// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CameraBackend.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <ostream>

// Declaring PrintTo in Qt's namespace lets GoogleTest find it through argument-dependent lookup.
// Failure messages then show a QString as quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

// What the fake camera does and what was asked of it; shared with the test, which outlives
// the backend that Snapshot owns.
struct FakeState {
    // Picture delivers state's picture after deliverAfterMs. Error delivers an empty image with a
    // reason on the next event-loop turn. Never keeps the handler in held so a test can call it
    // later.
    enum class Delivery { Picture, Never, Error };
    bool device = true;
    QString inputError; // non-empty: the device cannot be opened
    bool focusSupported = true;
    Delivery delivery = Delivery::Picture;
    int deliverAfterMs = 0;
    QImage picture;
    // Each backend call appends a word here in call order; tests compare the whole list against
    // the order they expect.
    QStringList calls;
    kanvo::CameraBackend::CaptureHandler held; // the handler a camera that never delivers kept
    // requestedAtMs is recorded only after a test has started this clock; otherwise it stays -1.
    QElapsedTimer clock;
    std::function<void()> onCapture; // runs when the still is requested
    qint64 requestedAtMs = -1;
};

// All behaviour comes from the shared FakeState. Results reach the handler only through
// single-shot timers, so Snapshot must run the event loop while it waits.
class FakeCamera final : public kanvo::CameraBackend {
public:
    explicit FakeCamera(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
    bool hasDevice() const override { return s_->device; }
    bool createInput(QString* error) override {
        s_->calls << "input";
        if (s_->inputError.isEmpty()) return true;
        *error = s_->inputError;
        return false;
    }
    // Only auto focus is ever supported, and only while focusSupported is set.
    bool isFocusModeSupported(QCamera::FocusMode mode) const override {
        return s_->focusSupported && mode == QCamera::FocusModeAuto;
    }
    void setFocusMode(QCamera::FocusMode mode) override {
        // A mode other than auto is logged as "focus?", so a test can tell a wrong mode apart from
        // no call at all.
        s_->calls << (mode == QCamera::FocusModeAuto ? "focus" : "focus?");
    }
    void setExposureMode(QCamera::ExposureMode mode) override {
        s_->calls << (mode == QCamera::ExposureAuto ? "exposure" : "exposure?");
    }
    void start() override { s_->calls << "start"; }
    void capture(CaptureHandler handler) override {
        s_->calls << "capture";
        if (s_->clock.isValid()) s_->requestedAtMs = s_->clock.elapsed();
        if (s_->onCapture) s_->onCapture();
        switch (s_->delivery) {
        case FakeState::Delivery::Picture:
            // The picture is copied when the capture is requested, so a later change to
            // state->picture does not alter this delivery.
            QTimer::singleShot(s_->deliverAfterMs, &ctx_, [handler, p = s_->picture] { handler(p, {}); });
            break;
        case FakeState::Delivery::Error:
            // "sensor unplugged" is the reason that Snapshot passes on in its failure text.
            QTimer::singleShot(0, &ctx_, [handler] { handler({}, "sensor unplugged"); });
            break;
        case FakeState::Delivery::Never:
            // Nothing fires in this case, so only Snapshot's capture timeout can end its wait.
            s_->held = handler;
            break;
        }
    }
    void stop() override { s_->calls << "stop"; }

private:
    std::shared_ptr<FakeState> s_;
    // Context object for the delivery timers: destroying the camera drops any delivery that is
    // still pending.
    QObject ctx_;
};
