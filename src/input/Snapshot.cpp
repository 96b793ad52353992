// SPDX-License-Identifier: GPL-3.0-or-later
#include "Snapshot.h"

#include "Bundle.h"
#include "Files.h"
#include "SettingsKeys.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageWriter>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kanvo {
namespace {

// Exit code of our own local loops; anything else means the application is quitting
// (QCoreApplication::exit ends every running loop and makes new ones return at once).
constexpr int kLoopDone = 0x6b76;

// Flushed after each line so the message shows at once.
void logLine(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Zero, negative and NaN give 0 (NaN fails the > test); other values round up to whole
// milliseconds, capped at 24 hours so the cast fits an int: 0.0001 s gives 1 ms, 1.5 s gives 1500
// ms.
int toMs(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 24.0 * 3600 * 1000));
}

// A null picture is refused before any file is touched, with "empty picture" as the error.
bool writePng(const QImage& image, const QString& path, QString* error) {
    if (image.isNull()) {
        *error = QStringLiteral("empty picture");
        return false;
    }
    return saveImageAtomically(image, path, "png", -1, error);
}

} // namespace

Snapshot::Snapshot(std::unique_ptr<CameraBackend> backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), now_([] { return QDateTime::currentDateTime(); }) {}

// Stopping drops the backend's pending handler so no still is delivered into a Snapshot being
// destroyed.
Snapshot::~Snapshot() {
    if (backend_) backend_->stop();
}

// Day-month-year, then 24-hour hours and minutes joined by a semicolon, then the AM/PM text.
QString Snapshot::fileNameFor(const QDateTime& when, const QLocale& locale) {
    // "Ap" is the locale's own AM/PM text without case changes.
    return locale.toString(when, QStringLiteral("dd-MM-yyyy HH;mm Ap")) + QStringLiteral(".jpg");
}

// Aborted only when the loop ended with another exit code, which happens when the application is
// quitting; even 0 seconds spins the loop once.
Snapshot::Wait Snapshot::pause(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(toMs(seconds), &loop, [&loop] { loop.exit(kLoopDone); });
    return loop.exec() == kLoopDone ? Wait::Elapsed : Wait::Aborted;
}

// Returns the saved file's path or an empty string. failure_ explains an empty result, except when
// another snapshot is under way or the application quit during a wait, where it stays empty.
QString Snapshot::saveImageToPath(const QString& folder) {
    if (busy_) {
        logLine(QStringLiteral("a snapshot is already being taken"));
        return {}; // the capture under way reports for itself
    }
    busy_ = true;
    failure_.clear();
    // Resets busy_ on every return path below.
    struct Idle {
        bool& b;
        ~Idle() { b = false; }
    } idle{busy_};

    // A security-scoped folder bookmark has no meaning on this platform: the key is read
    // and nothing resolves from it.
    (void)UserDefaults::objectForKey(SettingsKeys::securityBookmark);

    if (folder.isEmpty()) {
        logLine(QStringLiteral("snapshot: no Pictures folder to save into"));
        failure_ = tr("There is no Pictures folder to save the snapshot in.");
        return {};
    }
    QDir().mkpath(folder); // a failure shows up when the file is written
    const QString path = QDir(folder).filePath(fileNameFor(now_()));

    // The file name is fixed before the camera is opened, so it carries the time of the request.
    if (!backend_ || !backend_->hasDevice()) {
        logLine(QStringLiteral("snapshot: no camera found"));
        failure_ = tr("No camera was found.");
        return {};
    }
    QString inputError;
    if (!backend_->createInput(&inputError)) {
        logLine(QStringLiteral("deviceInputWithDevice failed with error ") + inputError);
        failure_ = tr("The camera could not be opened: %1").arg(inputError);
        return {};
    }
    if (backend_->isFocusModeSupported(QCamera::FocusModeAuto))
        backend_->setFocusMode(QCamera::FocusModeAuto);
    backend_->setExposureMode(QCamera::ExposureAuto);
    backend_->start();

    // Only an application exit ends this wait early; the camera is stopped and no failure is
    // recorded.
    if (pause(timings_.beforeRequest) == Wait::Aborted) {
        backend_->stop();
        return {};
    }

    pendingPath_ = path;
    captureFinished_ = false;
    saved_ = false;
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    // The guard makes a handler that outlives this Snapshot do nothing.
    QPointer<Snapshot> self(this);
    backend_->capture([self](const QImage& image, const QString& error) {
        if (self) self->captured(image, error);
    });

    // The flash, the sound and its pause run nested event loops, so the still may already be saved
    // when this returns; that is why captureFinished_ is tested before waiting.
    doUserPhotoNotification();

    bool aborted = false;
    if (!captureFinished_) {
        // Time spent since the request counts against the timeout: with 10 s and a notification
        // that took 1.2 s, 8800 ms are left, never less than 0.
        const qint64 left = std::max<qint64>(0, toMs(timings_.captureTimeout) - sinceRequest.elapsed());
        QEventLoop loop;
        captureLoop_ = &loop;
        QTimer::singleShot(left, &loop, [&loop] { loop.exit(kLoopDone); });
        // captureLoop_ lets captured() end this loop early.
        aborted = loop.exec() != kLoopDone;
        captureLoop_ = nullptr;
    }
    // Clearing pendingPath_ also makes captured() ignore anything that still arrives.
    backend_->stop(); // a still that arrives from now on is dropped
    pendingPath_.clear();

    if (!captureFinished_) {
        if (aborted) return {};
        logLine(QStringLiteral("snapshot: the camera delivered no picture within %1 s")
                    .arg(timings_.captureTimeout));
        failure_ = tr("The camera delivered no picture.");
        return {};
    }
    // The file must also exist on disk; otherwise the failure set by captured(), or a generic one,
    // explains the empty result.
    if (saved_ && QFileInfo::exists(path)) return path;
    if (failure_.isEmpty()) failure_ = tr("The snapshot could not be saved.");
    return {};
}

// Works only while a capture is pending and unanswered, so each request yields one result. The PNG
// is written here, inside the handler, before the waiting loop is released.
void Snapshot::captured(const QImage& image, const QString& error) {
    if (pendingPath_.isEmpty() || captureFinished_) return;
    captureFinished_ = true;
    if (image.isNull()) {
        logLine(QStringLiteral("snapshot: the camera delivered no picture: ") +
                (error.isEmpty() ? QStringLiteral("unknown error") : error));
        failure_ = error.isEmpty() ? tr("The camera delivered no picture.")
                                   : tr("The camera delivered no picture: %1").arg(error);
    } else {
        QString writeError;
        saved_ = writePng(image, pendingPath_, &writeError);
        if (!saved_) {
            logLine(QStringLiteral("snapshot: could not write %1: %2").arg(pendingPath_, writeError));
            failure_ = tr("The snapshot could not be saved: %1").arg(writeError);
        }
    }
    // captureLoop_ is null when the handler ran before the wait began, during capture() or the
    // notification.
    if (captureLoop_) captureLoop_->exit(kLoopDone);
}

// The reason for a failure is discarded; only the result is returned.
bool Snapshot::saveImage(const QImage& image, const QString& path) {
    QString error;
    return writePng(image, path, &error);
}

void Snapshot::doUserPhotoNotification() {
    flashScreenUsingFlashColor(QColor::fromRgbF(1.0, 1.0, 1.0, 1.0), timings_.flashIn, timings_.flashOut);
    playShutterSound();
    pause(timings_.soundPause);
}

// One frameless, input-transparent overlay per screen fades in together in a nested loop;
// screenFlashed() is emitted, then each overlay fades out without waiting and closes, and
// WA_DeleteOnClose deletes it.
void Snapshot::flashScreenUsingFlashColor(const QColor& color, double inDuration, double outDuration) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The overlays are widgets, so a QApplication and at least one screen are required.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || screens.isEmpty()) {
        logLine(QStringLiteral("Error aquiring fade reservation. Will do nothing."));
        return;
    }
    QColor solid = color.toRgb();
    solid.setAlphaF(1.0);

    // Window opacity is an X11 feature here; other platforms would warn on every step, so
    // there the overlay just appears for the fade-in time and goes after the fade-out time.
    const bool fades = QGuiApplication::platformName() == QLatin1String("xcb");
    auto fade = [fades](QWidget* overlay, double from, double to, double seconds) {
        auto* anim = new QVariantAnimation(overlay);
        anim->setDuration(toMs(seconds));
        anim->setStartValue(from);
        anim->setEndValue(to);
        if (fades)
            connect(anim, &QVariantAnimation::valueChanged, overlay,
                    [overlay](const QVariant& v) { overlay->setWindowOpacity(v.toDouble()); });
        return anim;
    };

    QList<QPointer<QWidget>> overlays;
    QParallelAnimationGroup fadeIn;
    for (QScreen* screen : screens) {
        auto* overlay = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                 Qt::WindowTransparentForInput |
                                                 Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint);
        overlay->setObjectName(QString::fromLatin1(flashOverlayName));
        overlay->setAttribute(Qt::WA_DeleteOnClose);
        overlay->setAttribute(Qt::WA_ShowWithoutActivating);
        QPalette palette = overlay->palette();
        palette.setColor(QPalette::Window, solid);
        overlay->setPalette(palette);
        overlay->setAutoFillBackground(true);
        overlay->setScreen(screen);
        overlay->setGeometry(screen->geometry());
        if (fades) overlay->setWindowOpacity(0.0);
        overlay->show();
        overlays.append(overlay);
        QVariantAnimation* in = fade(overlay, 0.0, 1.0, inDuration);
        in->setParent(nullptr);
        fadeIn.addAnimation(in); // the group owns it from here
    }

    QEventLoop loop;
    connect(&fadeIn, &QAbstractAnimation::finished, &loop, [&loop] { loop.exit(kLoopDone); });
    fadeIn.start();
    // Waits only while the group is still running after start(); otherwise the loop would have
    // nothing to end it. An application exit also ends this wait.
    if (fadeIn.state() == QAbstractAnimation::Running) loop.exec();
    emit screenFlashed();

    // Overlays already deleted are skipped.
    for (const QPointer<QWidget>& overlay : overlays) {
        if (!overlay) continue;
        QVariantAnimation* out = fade(overlay.data(), 1.0, 0.0, outDuration); // dies with its overlay
        connect(out, &QAbstractAnimation::finished, overlay.data(), &QWidget::close);
        out->start();
    }
}

// The player is a child of this Snapshot and deletes itself when playback ends, the media is
// invalid or an error occurs; shutterSoundStarted() is emitted right after play() is asked for.
void Snapshot::playShutterSound() {
    const QString file = Bundle::pathForResource(QStringLiteral("ShutterClick"), QStringLiteral("mp3"));
    // Without an audio device the media back end must not be asked to play at all.
    if (file.isEmpty() || QMediaDevices::audioOutputs().isEmpty()) return;
    auto* player = new QMediaPlayer(this);
    auto* output = new QAudioOutput(player);
    player->setAudioOutput(output);
    connect(player, &QMediaPlayer::mediaStatusChanged, player, [player](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia) player->deleteLater();
    });
    connect(player, &QMediaPlayer::errorOccurred, player, [player] { player->deleteLater(); });
    player->setSource(QUrl::fromLocalFile(file));
    player->play();
    emit shutterSoundStarted();
}

} // namespace kanvo
