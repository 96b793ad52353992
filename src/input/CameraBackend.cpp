// SPDX-License-Identifier: GPL-3.0-or-later
#include "CameraBackend.h"

#include <QCameraDevice>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVideoFrame>

namespace kanvo {
namespace {

// Implements CameraBackend over Qt Multimedia: the device is picked at construction, createInput()
// builds the camera, still-capture and session objects and wires their signals, and every outcome
// of a still, whether a picture, a camera error or a capture error, goes through deliver(), which
// calls the stored handler at most once.
class QtCameraBackend final : public CameraBackend {
public:
    // Takes the first listed video input; with none, device_ stays null, hasDevice() is false and
    // createInput() fails with "no video input".
    QtCameraBackend() {
        const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
        if (!inputs.isEmpty()) device_ = inputs.first();
    }

    // The session was handed raw pointers to the camera and the capture object, so it is destroyed
    // before either of them.
    ~QtCameraBackend() override {
        // Detach before anything is destroyed, so no signal reaches a half-destroyed backend.
        context_.reset();
        if (camera_) camera_->stop();
        session_.reset();
        capture_.reset();
        camera_.reset();
    }

    bool hasDevice() const override { return !device_.isNull(); }

    // On a camera error the camera is dropped and false returned before any capture object,
    // session or connection exists, so later calls see no input.
    bool createInput(QString* error) override {
        if (device_.isNull()) {
            if (error) *error = QStringLiteral("no video input");
            return false;
        }
        camera_ = std::make_unique<QCamera>(device_);
        if (camera_->error() != QCamera::NoError) {
            if (error) *error = camera_->errorString();
            camera_.reset();
            return false;
        }
        capture_ = std::make_unique<QImageCapture>();
        session_ = std::make_unique<QMediaCaptureSession>();
        session_->setCamera(camera_.get());
        session_->setImageCapture(capture_.get());

        // All four connections use context_ as their receiver, so resetting it cuts them off and
        // no lambda capturing this can run once destruction begins.
        QObject* ctx = context_.get();
        QObject::connect(camera_.get(), &QCamera::errorOccurred, ctx,
                         [this](QCamera::Error, const QString& text) {
                             // Remembered, so every later capture() fails at once with this text;
                             // an empty text gets a generic one.
                             cameraError_ = text.isEmpty() ? QStringLiteral("camera error") : text;
                             deliver({}, cameraError_);
                         });
        QObject::connect(
            capture_.get(), &QImageCapture::imageAvailable, ctx, [this](int, const QVideoFrame& frame) {
                // A frame that does not convert gives a null image, which reaches the handler with
                // an error text.
                const QImage image = frame.toImage();
                deliver(image,
                        image.isNull() ? QStringLiteral("the camera delivered an empty frame") : QString());
            });
        QObject::connect(capture_.get(), &QImageCapture::errorOccurred, ctx,
                         [this](int, QImageCapture::Error, const QString& text) {
                             deliver({}, text.isEmpty() ? QStringLiteral("capture error") : text);
                         });
        // A capture requested before the device is ready is sent once it is.
        QObject::connect(capture_.get(), &QImageCapture::readyForCaptureChanged, ctx, [this](bool ready) {
            // Fires only while a capture() is waiting and its handler is set; stop() clears both,
            // so a device that becomes ready after stop() sends nothing.
            if (ready && waitingForReady_ && handler_) {
                waitingForReady_ = false;
                capture_->capture();
            }
        });
        return true;
    }

    bool isFocusModeSupported(QCamera::FocusMode mode) const override {
        return camera_ && camera_->isFocusModeSupported(mode);
    }
    void setFocusMode(QCamera::FocusMode mode) override {
        if (camera_) camera_->setFocusMode(mode);
    }
    void setExposureMode(QCamera::ExposureMode mode) override {
        if (camera_) camera_->setExposureMode(mode);
    }

    void start() override {
        if (camera_) camera_->start();
    }

    // A new handler replaces any pending one, which is then never called.
    void capture(CaptureHandler handler) override {
        handler_ = std::move(handler);
        if (!camera_ || !capture_) {
            // Both failures are posted to the event loop rather than reported before capture()
            // returns.
            failLater(QStringLiteral("the camera has no input"));
        } else if (!cameraError_.isEmpty()) {
            failLater(cameraError_);
        } else if (capture_->isReadyForCapture()) {
            capture_->capture();
        } else {
            waitingForReady_ = true; // without a device that never comes: the caller's timeout ends it
        }
    }

    void stop() override {
        handler_ = nullptr;
        waitingForReady_ = false;
        if (camera_) camera_->stop();
    }

private:
    // The handler is moved out and the state cleared before the call, so a second signal for the
    // same still finds no handler, and a handler that calls capture() again keeps its new handler.
    void deliver(const QImage& image, const QString& error) {
        if (!handler_) return;
        CaptureHandler h = std::move(handler_);
        handler_ = nullptr;
        waitingForReady_ = false;
        h(image, error);
    }

    void failLater(const QString& error) {
        // The timer's context is context_, so a posted failure never fires once the destructor has
        // reset it; the message is captured by copy.
        QTimer::singleShot(0, context_.get(), [this, error] { deliver({}, error); });
    }

    QCameraDevice device_;
    // Receiver of every connection; the destructor drops it first.
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QImageCapture> capture_;
    std::unique_ptr<QMediaCaptureSession> session_;
    CaptureHandler handler_;
    QString cameraError_;
    bool waitingForReady_ = false;
};

} // namespace

std::unique_ptr<CameraBackend> makeDefaultCameraBackend() {
    return std::make_unique<QtCameraBackend>();
}

} // namespace kanvo
