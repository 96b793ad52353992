// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>

namespace kanvo {

// Shows the file selected in the user's file manager (org.freedesktop.FileManager1);
// when no file manager answers, opens the containing folder with xdg-open instead. Never
// blocks: the D-Bus call and xdg-open run asynchronously. `done` is called once, later, from
// the main thread's event loop: with an empty text when a file manager took the request
// (or xdg-open ended well), with the reason in words when neither did. An xdg-open that
// stays with the file manager it started has not failed, and leaves `done` uncalled until
// it ends.
void revealInFileManager(const QString& path, std::function<void(const QString& failure)> done = {});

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
