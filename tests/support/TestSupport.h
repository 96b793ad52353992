// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

namespace kanvo::test {

// Gives this test process its own HOME, XDG_CONFIG_HOME and Pictures folder (under a
// temporary folder removed at exit), so settings and outputs of parallel tests never meet.
// Returns the new HOME.
QString isolateHome();

// Spins the Qt event loop (when there is one) until pred() holds or the timeout passes.
// Returns whether pred() held. Never a plain sleep: events are processed while waiting.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Path of a file below the source tree, the build tree or the shared folder.
QString sourcePath(const QString& relative);
QString buildPath(const QString& relative);
QString sharedPath(const QString& relative);

// The bytes of a file; empty when it cannot be read.
QByteArray readFile(const QString& path);

// Writes text into a file, creating folders on the way; returns the path.
QString writeFile(const QString& path, const QByteArray& bytes);

// Writes an executable script (for fake tools); returns the path.
QString writeScript(const QString& path, const QByteArray& body);

// Lays out a package folder under root as an installed Kanvo has it: libexec/kanvo, with gen
// a link to genProgram when one is given, share/kanvo/models, and share/kanvo/Watermark.jpg
// copied from watermark when one is given. Returns whether all of it was made.
bool makeFakePackage(const QString& root, const QString& genProgram = {}, const QString& watermark = {});

// A solid or patterned RGB test picture saved to path (format from the extension).
QString writePicture(const QString& path, int width, int height, bool pattern = true);

// A JPEG of the picture carrying an EXIF orientation tag of 6 (rotate 90 degrees to view).
QByteArray jpegRotatedByExif(const QImage& picture);

// Mean absolute difference of the red, green and blue levels of two pictures over area (the
// whole picture when none is given). Pictures of different sizes differ without bound; an
// area outside them gives NaN, which fails every comparison.
double meanDifference(const QImage& a, const QImage& b, const QRect& area = {});

// How many processes have `text` in their command line (from /proc).
int processesNaming(const QString& text);

} // namespace kanvo::test
