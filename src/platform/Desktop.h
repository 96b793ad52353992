// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace kanvo {

// Shows the file selected in the user's file manager (org.freedesktop.FileManager1);
// when no file manager answers, opens the containing folder instead. Never blocks:
// the D-Bus call is asynchronous.
void revealInFileManager(const QString& path);

// Delivers a desktop notification (org.freedesktop.Notifications.Notify). Asynchronous;
// without a notification service nothing happens and nothing fails.
void deliverUserNotification(const QString& title, const QString& body);

// Where a test can see what was asked of the desktop (last calls), without a session bus.
struct DesktopLog {
    static QString lastRevealed();
    static QString lastNotificationTitle();
    static int notificationCount();
};

} // namespace kanvo
