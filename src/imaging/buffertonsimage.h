// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Conversions between movie frames (32-bit ARGB pixel buffers) and pictures. Stateless:
// make a fresh instance for every call.

#include "media/PixelBuffer.h"

#include <QImage>
#include <QString>

namespace kanvo {

class buffertonsimage {
public:
    // Copies the source's pixels into the destination without scaling, their lower-left
    // corners together; what lies outside the destination is left out.
    void adjustPixelBuffer(const PixelBuffer& source, PixelBuffer& destination);
    // Writes the frame as a PNG file (whatever the path's extension), replacing any file
    // there, as savePicture() does. False when it could not be written.
    bool saveImage(const PixelBuffer& buffer, const QString& path);
    // Writes an opaque picture (alpha is dropped) as a PNG file, replacing any file there
    // only once every byte is written. The file is a scratch copy read once, so it is
    // encoded for speed: uncompressed (quickPng()). False when it could not be written.
    static bool savePicture(const QImage& picture, const QString& path);
    // Why the latest failed saveImage() or savePicture() on this thread failed (for example
    // a full disk).
    static QString lastError();
    // The picture as an 8-bit RGB PNG whose rows are unfiltered and stored in the zlib
    // stream without compression: written and read at the speed of a copy. Empty for an
    // empty picture or one too large for a PNG chunk.
    static QByteArray quickPng(const QImage& picture);
    // A new buffer of the picture's size holding the picture (alpha byte 255, colours as if
    // drawn over black); nullptr for an empty picture.
    PixelBufferRef fastImageFromNSImage(const QImage& picture);

    // The frame as an opaque picture (QImage::Format_RGB32).
    static QImage imageFromPixelBuffer(const PixelBuffer& buffer);
    // Draws the picture over the buffer (source over), the picture's lower-left corner on
    // the buffer's, clipped to the buffer.
    static void drawImage(const QImage& picture, PixelBuffer& buffer);
    // Draws the picture file at `path` as drawImage() with Watermark::readImage() would. An
    // opaque 8-bit RGB PNG of the buffer's size (what the style tool writes) is decoded
    // straight into the buffer's rows; any other file takes that slower road. False, with
    // the buffer untouched, when the file cannot be read.
    static bool drawPictureFile(const QString& path, PixelBuffer& buffer);

private:
    static QString& lastSaveError();
};

} // namespace kanvo
