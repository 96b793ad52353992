// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Conversions between movie frames (32-bit ARGB pixel buffers) and pictures. Stateless.

#include "media/PixelBuffer.h"

#include <QImage>
#include <QString>

namespace kanvo {

class FrameConversions {
public:
    // A new buffer of the picture's size holding the picture (alpha byte 255, colours as if
    // drawn over black); nullptr for an empty picture.
    static PixelBufferRef pixelBufferFromImage(const QImage& picture);

    // The frame as an opaque picture (QImage::Format_RGB32).
    static QImage imageFromPixelBuffer(const PixelBuffer& buffer);
    // Draws the picture over the buffer (source over), the picture's lower-left corner on
    // the buffer's, clipped to the buffer.
    static void drawImage(const QImage& picture, PixelBuffer& buffer);
};

} // namespace kanvo
