// SPDX-License-Identifier: GPL-3.0-or-later
#include "FrameConversions.h"

#include <algorithm>
#include <cstring>

namespace kanvo {

namespace {
// Bytes A,R,G,B read as a little-endian 32-bit word are 0xBBGGRRAA; swapped they are the
// 0xAARRGGBB word of a QImage pixel, and the other way round.
inline std::uint32_t swapped(std::uint32_t v) {
    return __builtin_bswap32(v);
}
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "pixel layout assumes a little-endian machine");
} // namespace

QImage FrameConversions::imageFromPixelBuffer(const PixelBuffer& buffer) {
    QImage image(buffer.width(), buffer.height(), QImage::Format_RGB32);
    if (image.isNull()) return image;
    for (int y = 0; y < buffer.height(); ++y) {
        const std::uint8_t* src = buffer.row(y);
        auto* dst = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
        for (int x = 0; x < buffer.width(); ++x) {
            std::uint32_t v;
            std::memcpy(&v, src + 4 * x, 4);
            dst[x] = swapped(v) | 0xff000000u;
        }
    }
    return image;
}

void FrameConversions::drawImage(const QImage& picture, PixelBuffer& buffer) {
    if (picture.isNull()) return;
    const QImage src =
        picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32_Premultiplied
            ? picture
            : picture.convertToFormat(picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                : QImage::Format_RGB32);
    const bool opaque = src.format() == QImage::Format_RGB32;
    const int w = std::min(src.width(), buffer.width());
    const int h = std::min(src.height(), buffer.height());
    // Lower-left corners together: the picture's bottom row lands on the buffer's bottom row.
    for (int r = 0; r < h; ++r) {
        const int srcRow = src.height() - h + r;
        const int dstRow = buffer.height() - h + r;
        const auto* s = reinterpret_cast<const std::uint32_t*>(src.constScanLine(srcRow));
        std::uint8_t* d = buffer.row(dstRow);
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = s[x];
            if (opaque) {
                p |= 0xff000000u;
            } else {
                const std::uint32_t a = p >> 24;
                if (a != 255) {
                    // Premultiplied source over the buffer's pixel.
                    std::uint32_t old;
                    std::memcpy(&old, d + 4 * x, 4);
                    old = swapped(old);
                    std::uint32_t out = 0;
                    for (int shift = 0; shift <= 24; shift += 8) {
                        const std::uint32_t sc = (p >> shift) & 0xff;
                        const std::uint32_t dc = (old >> shift) & 0xff;
                        out |= std::min<std::uint32_t>(255, sc + (dc * (255 - a) + 127) / 255) << shift;
                    }
                    p = out;
                }
            }
            const std::uint32_t v = swapped(p);
            std::memcpy(d + 4 * x, &v, 4);
        }
    }
}

PixelBufferRef FrameConversions::pixelBufferFromImage(const QImage& picture) {
    if (picture.isNull()) return nullptr;
    PixelBufferRef buffer = PixelBuffer::create(picture.width(), picture.height());
    if (!buffer) return nullptr;
    // Drawn over the buffer's opaque black, so translucent pixels come out as over black.
    drawImage(picture, *buffer);
    return buffer;
}

} // namespace kanvo
