// SPDX-License-Identifier: GPL-3.0-or-later
#include "Desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <mutex>

namespace kanvo {
namespace {
std::mutex logMutex;
QString revealed;
QString notificationTitle;
std::atomic<int> notifications{0};

void openFolder(const QString& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}
} // namespace

void revealInFileManager(const QString& path) {
    {
        std::lock_guard lock(logMutex);
        revealed = path;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(path);
        return;
    }
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    msg << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 3000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* w) {
        if (w->isError()) openFolder(path);
        w->deleteLater();
    });
}

void deliverUserNotification(const QString& title, const QString& body) {
    {
        std::lock_guard lock(logMutex);
        notificationTitle = title;
    }
    ++notifications;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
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
