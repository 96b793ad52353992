// SPDX-License-Identifier: GPL-3.0-or-later
#include "Desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>

namespace kanvo {
namespace {
// logMutex guards the two strings that DesktopLog reads; the counter is atomic and needs no lock.
std::mutex logMutex;
QString revealed;
QString notificationTitle;
std::atomic<int> notifications{0};

using RevealDone = std::function<void(const QString& failure)>;

// The answer always comes from the event loop, never from within revealInFileManager().
void report(const RevealDone& done, const QString& failure) {
    // Queued to the application object, so done runs from the main thread's event loop even when
    // the failure is known at once.
    if (!done) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done, failure] { done(failure); }, Qt::QueuedConnection);
}

// Opens the folder holding `path` with xdg-open, the desktop's own choice of program. The
// folder goes as one file URL argument, never through a shell.
void openFolder(const QString& path, RevealDone done) {
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty()) {
        report(done, QObject::tr("no file manager answered, and xdg-open is not installed"));
        return;
    }
    // Parented to the application so it is cleaned up at exit even if it never finishes; finish
    // deletes it otherwise.
    auto* process = new QProcess(QCoreApplication::instance());
    // No pipes: a file manager that xdg-open leaves running must not write into a closed one.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Shared by both handlers, so a process that signals both errorOccurred and finished reports
    // only once.
    auto reported = std::make_shared<bool>(false);
    auto finish = [process, done, reported](const QString& failure) {
        if (*reported) return;
        *reported = true;
        report(done, failure);
        process->deleteLater();
    };
    QObject::connect(
        process, &QProcess::finished, process, [finish](int exitCode, QProcess::ExitStatus status) {
            // An abnormal exit counts as a crash; exit status 0 reports an empty text, which means
            // success.
            if (status != QProcess::NormalExit)
                finish(QObject::tr("no file manager answered, and xdg-open crashed"));
            else if (exitCode == 0)
                finish(QString());
            else if (exitCode == 3) // xdg-open's "a required tool could not be found"
                finish(
                    QObject::tr("no file manager answered, and no program to open the folder is installed"));
            else
                finish(QObject::tr("no file manager answered, and xdg-open failed (exit status %1)")
                           .arg(exitCode));
        });
    QObject::connect(
        process, &QProcess::errorOccurred, process, [finish, process](QProcess::ProcessError error) {
            // Only a failed start is reported here, because a process that never starts never
            // emits finished; other errors are left to the finished handler.
            if (error == QProcess::FailedToStart)
                finish(QObject::tr("no file manager answered, and xdg-open could not be started: %1")
                           .arg(process->errorString()));
        });
    process->start(xdgOpen, {QUrl::fromLocalFile(QFileInfo(path).absolutePath()).toString()});
}
} // namespace

void revealInFileManager(const QString& path, std::function<void(const QString& failure)> done) {
    {
        std::lock_guard lock(logMutex);
        // Recorded before any check, so a test sees even a request that then fails.
        revealed = path;
    }
    if (!QFileInfo::exists(path)) {
        report(done, QObject::tr("it no longer exists"));
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(path, std::move(done));
        return;
    }
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, which is left empty here.
    msg << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // A 3000 ms timeout: a file manager that does not answer in time counts as an error and hands
    // over to xdg-open. The watcher is parented to the application and deleted after it finishes.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 3000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [path, done = std::move(done)](QDBusPendingCallWatcher* w) {
                         // Any error, whether no service, a timeout or a refusal, falls back to
                         // opening the folder.
                         if (w->isError())
                             openFolder(path, done);
                         else
                             report(done, QString());
                         w->deleteLater();
                     });
}

void deliverUserNotification(const QString& title, const QString& body) {
    {
        std::lock_guard lock(logMutex);
        notificationTitle = title;
    }
    // Counted even without a session bus, so tests see the call.
    ++notifications;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Notify's arguments in order: application name, replaces-id 0 (a new notification), icon,
    // summary, body, no actions, no hints, and expire timeout -1 (the server's default).
    msg << QStringLiteral("Kanvo") << 0u << QStringLiteral("kanvo") << title << body << QStringList()
        << QVariantMap() << int(-1);
    // Fire and forget: the reply (or the error when no service runs) is not needed.
    bus.asyncCall(msg, 5000);
}

QString DesktopLog::lastRevealed() {
    std::lock_guard lock(logMutex);
    return revealed;
}
QString DesktopLog::lastNotificationTitle() {
    std::lock_guard lock(logMutex);
    return notificationTitle;
}
int DesktopLog::notificationCount() {
    return notifications.load();
}

} // namespace kanvo
