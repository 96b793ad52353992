// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

namespace kanvo {

// The kinds of input files, by the extension after the last dot of the file name, in any
// case (cameras and phones write "MVI_0001.MOV" and "DSC.JPG").
const QStringList& pictureExtensions(); // jpg, jpeg, bmp, png
const QStringList& movieExtensions();   // mpg, mov, m4v, qt, mp4
bool isPicturePath(const QString& path);
bool isMoviePath(const QString& path);
inline bool isMediaPath(const QString& path) {
    return isPicturePath(path) || isMoviePath(path);
}

// Why `path` cannot be taken in as an input, in words for the status line: it is missing,
// unreadable, not a regular file, not named as a picture or movie, or a picture that cannot
// be decoded. Empty when it can be taken in. Never blocks: nothing but regular files is
// opened.
QString whyNotUsable(const QString& path);

} // namespace kanvo
