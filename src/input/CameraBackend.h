// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCamera>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>

namespace kanvo {

// The camera as Snapshot uses it: one device, one session, one still. The Qt Multimedia
// implementation wraps QCamera, QImageCapture and QMediaCaptureSession; tests put a fake in
// its place. All calls and the capture handler run on the main thread.
class CameraBackend {
public:
    // Called once per capture() with the picture, or with a null image and a description
    // of what went wrong. It may also never be called (a camera that never delivers).
    using CaptureHandler = std::function<void(const QImage& image, const QString& error)>;

    virtual ~CameraBackend() = default;

    // Whether a video input was found (the first one the platform lists).
    virtual bool hasDevice() const = 0;
    // Opens the device as the session's input. False, with the reason in *error, when
    // the device cannot be opened.
    virtual bool createInput(QString* error) = 0;
    virtual bool isFocusModeSupported(QCamera::FocusMode mode) const = 0;
    virtual void setFocusMode(QCamera::FocusMode mode) = 0;
    virtual void setExposureMode(QCamera::ExposureMode mode) = 0;
    virtual void start() = 0;
    // Requests one still. The handler usually runs later from the event loop, but a
    // backend may also call it before capture() returns.
    virtual void capture(CaptureHandler handler) = 0;
    // Stops the session; a pending handler is dropped and never called afterwards.
    virtual void stop() = 0;
};

// The computer's camera through Qt Multimedia: the first of QMediaDevices::videoInputs(),
// or a backend without a device when there is none.
std::unique_ptr<CameraBackend> makeDefaultCameraBackend();

} // namespace kanvo
