// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CameraBackend.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QEventLoop;

namespace kanvo {

// One still from the computer's camera, with a white flash of every screen and a shutter
// sound, saved into a folder under a date-stamped name. One instance serves one capture.
// Everything runs on the main thread; the waits are local event loops, so the window
// keeps painting while the camera works.
class Snapshot : public QObject {
    Q_OBJECT
public:
    // Seconds. The defaults are the camera's real rhythm; tests shorten them.
    struct Timings {
        double beforeRequest = 1.5;  // camera warm-up before the still is requested
        double flashIn = 0.3;        // the screens fade to white ...
        double flashOut = 0.001;     // ... and back
        double soundPause = 1.0;     // pause after the shutter sound starts
        double captureTimeout = 10.; // longest wait for the still, counted from the request
    };

    explicit Snapshot(std::unique_ptr<CameraBackend> backend = makeDefaultCameraBackend(),
                      QObject* parent = nullptr);
    ~Snapshot() override;

    void setTimings(const Timings& timings) { timings_ = timings; }
    const Timings& timings() const { return timings_; }
    // The clock that names the file (the current local time unless set).
    void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }

    // Takes one still into `folder` (created when missing) and returns the path of the
    // completely written file, or "" when there is no camera, the camera fails or does not
    // deliver in time, or the file cannot be written (each with a line on stdout).
    QString saveImageToPath(const QString& folder);
    // Why the last saveImageToPath() gave no file, in words for the window's status line;
    // empty after a success or when the capture was cut short by quitting.
    const QString& failure() const { return failure_; }
    // The flash, then the shutter sound and a pause.
    void doUserPhotoNotification();
    // Covers every screen with `color`, fading in over inDuration seconds (this call returns
    // when the screens are covered) and out over outDuration seconds (after it returns).
    void flashScreenUsingFlashColor(const QColor& color, double inDuration, double outDuration);
    // Encodes the image as PNG and writes it to `path` atomically (a complete file or none).
    static bool saveImage(const QImage& image, const QString& path);

    // "dd-MM-yyyy HH;mm <AM/PM marker>.jpg" in the given locale, e.g. "03-03-2026 14;05 PM.jpg".
    static QString fileNameFor(const QDateTime& when, const QLocale& locale = QLocale());

    // Name given to the flash's overlay windows.
    static constexpr const char* flashOverlayName = "kanvoFlashOverlay";

Q_SIGNALS:
    void screenFlashed();       // the overlays are up and fully faded in
    void shutterSoundStarted(); // the shutter sound was sent to an audio output

private:
    enum class Wait { Elapsed, Aborted };
    Wait pause(double seconds);
    void playShutterSound();
    void captured(const QImage& image, const QString& error);

    std::unique_ptr<CameraBackend> backend_;
    Timings timings_;
    std::function<QDateTime()> now_;
    bool busy_ = false;
    // The capture in flight.
    QString failure_;
    QString pendingPath_;
    bool captureFinished_ = false;
    bool saved_ = false;
    QEventLoop* captureLoop_ = nullptr;
};

} // namespace kanvo
