// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kanvo {

// The encodings a picture can be read and written in.
enum class ImageType { JPEG, PNG, BMP };

// One picture format the application takes and writes: a file name extension (lower
// case), the encoding it stands for, and the writer's name for that encoding. Every list
// of picture extensions and every choice of encoder comes from this one table, so a new
// format is one row here.
struct PictureFormat {
    const char* extension;
    ImageType type;
    const char* writerFormat;
};
const std::vector<PictureFormat>& pictureFormats();
// The format named by the path's last extension, in any case; none for other names.
std::optional<PictureFormat> pictureFormatForPath(const QString& path);
// The writer's name of an encoding ("jpeg", "png", "bmp").
const char* writerFormatName(ImageType type);

// The kinds of input files, by the extension after the last dot of the file name, in any
// case (cameras and phones write "MVI_0001.MOV" and "DSC.JPG").
const QStringList& pictureExtensions(); // the extensions of pictureFormats(), in its order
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
