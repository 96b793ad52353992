// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace kanvo {

// The fixed texts the window shows and sends. Users read them and guides quote them, so
// each is spelt once, here; the platform's words are Linux's ("Ctrl+O", "the file
// manager").
namespace StatusTexts {
// An input was taken in and waits for Go.
inline const QString hitGo = QStringLiteral("Hit go to stylize the media");
// Go without an input, and after Stop when the input cannot be taken in again.
inline const QString dragMedia =
    QStringLiteral("Drag an image or movie to this window (Ctrl+O) and then hit Go");
// A job is running.
inline const QString crunching = QStringLiteral("Crunching data...");
// A result was made.
inline const QString created = QStringLiteral("Media created. Click on it to reveal it in the file manager.");
// Before anything is taken in.
inline const QString start = QStringLiteral("Drop a picture or movie here, or open one (Ctrl+O)");
// After Stop, with the input taken in again.
inline const QString stopped = QStringLiteral("Stopped. Hit Go to stylize the media");
// The pop-up's last entry: every style on the same input.
inline const QString runAllModels = QStringLiteral("Run all models");
// The desktop notification at the end of a job that made something.
inline const QString doneTitle = QStringLiteral("All done");
inline const QString doneBody = QStringLiteral("The media has been created");
// The states of a file in the queue (several files given at once), as its list shows them;
// "failed" and "refused" are followed by ": " and the reason.
inline const QString queueWaiting = QStringLiteral("waiting");
inline const QString queueWorking = QStringLiteral("working");
inline const QString queueMade = QStringLiteral("made");
inline const QString queueFailed = QStringLiteral("failed");
inline const QString queueRefused = QStringLiteral("refused");
} // namespace StatusTexts

} // namespace kanvo
