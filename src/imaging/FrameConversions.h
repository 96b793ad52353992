// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Conversions between movie frames (32-bit ARGB pixel buffers) and pictures. Stateless:
// make a fresh instance for every call.

#include "media/PixelBuffer.h"

#include <QImage>
#include <QString>

namespace kanvo {

class FrameConversions {
public:
    // Copies the source's pixels into the destination without scaling, their lower-left
    // corners together; what lies outside the destination is left out.
    void adjustPixelBuffer(const PixelBuffer& source, PixelBuffer& destination);
    // Writes the frame as a PNG file (whatever the path's extension), replacing any file
    // there. The file is a scratch copy, so it is written for speed, uncompressed
    // (FrameFile). False when it could not be written.
    bool saveImage(const PixelBuffer& buffer, const QString& path);
    // Why the latest failed saveImage() on this thread failed (for example a full disk).
    static QString lastError();
    // A new buffer of the picture's size holding the picture (alpha byte 255, colours as if
    // drawn over black); nullptr for an empty picture.
    PixelBufferRef pixelBufferFromImage(const QImage& picture);

    // The frame as an opaque picture (QImage::Format_RGB32).
    static QImage imageFromPixelBuffer(const PixelBuffer& buffer);
    // Draws the picture over the buffer (source over), the picture's lower-left corner on
    // the buffer's, clipped to the buffer.
    static void drawImage(const QImage& picture, PixelBuffer& buffer);

private:
    static QString& lastSaveError();
};

} // namespace kanvo
