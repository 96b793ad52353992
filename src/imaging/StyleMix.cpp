// SPDX-License-Identifier: GPL-3.0-or-later
#include "StyleMix.h"

#include "Watermark.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kanvo {

namespace {

// Byte positions of red, green and blue within one 4-byte pixel.
struct Layout {
    int r, g, b, a;
};
// QImage::Format_RGB32 holds 0xffRRGGBB words: bytes B, G, R, A on a little-endian machine.
constexpr Layout kImageLayout = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? Layout{2, 1, 0, 3} : Layout{1, 2, 3, 0};
// Movie frames: bytes A, R, G, B.
constexpr Layout kFrameLayout{1, 2, 3, 0};

// Luma weights in 1/65536 (BT.601: 0.299, 0.587, 0.114; they sum to 65536).
constexpr int kWr = 19595, kWg = 38470, kWb = 7471;

// Strength as a weight out of 256, so 0 and 100 % are exact.
int weightOf(int strengthPercent) {
    const int s = std::clamp(strengthPercent, 0, 100);
    return (s * 256 + 50) / 100;
}

inline std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One row, in place: io holds the stylized pixels and receives the result; prepared is read
// only. Plain loops over independent pixels, which the compiler vectorises.
template <Layout P, Layout S>
void mixRow(const std::uint8_t* __restrict prepared, std::uint8_t* __restrict io, int width, int w) {
    const int inv = 256 - w;
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = prepared + 4 * x;
        std::uint8_t* s = io + 4 * x;
        const int r = (p[P.r] * inv + s[S.r] * w + 128) >> 8;
        const int g = (p[P.g] * inv + s[S.g] * w + 128) >> 8;
        const int b = (p[P.b] * inv + s[S.b] * w + 128) >> 8;
        s[S.r] = static_cast<std::uint8_t>(r);
        s[S.g] = static_cast<std::uint8_t>(g);
        s[S.b] = static_cast<std::uint8_t>(b);
        s[S.a] = 0xff;
    }
}

// Keeps the prepared pixel's chroma and moves its luma by the given share (w/256) of the way
// to the stylized pixel's luma: in YCbCr every channel is luma plus a term of chroma alone,
// so a change of luma is the same change of red, green and blue.
template <Layout P, Layout S>
void keepColoursRow(const std::uint8_t* __restrict prepared, std::uint8_t* __restrict io, int width, int w) {
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = prepared + 4 * x;
        std::uint8_t* s = io + 4 * x;
        const int pr = p[P.r], pg = p[P.g], pb = p[P.b];
        const int d = kWr * (s[S.r] - pr) + kWg * (s[S.g] - pg) + kWb * (s[S.b] - pb);
        // d is the luma difference in 1/65536; bring it to 1/256 before weighting so the
        // product stays within 32 bits, then round to whole levels.
        const int d8 = (d + 128) >> 8;
        const int delta = (d8 * w + 32768) >> 16;
        s[S.r] = clampByte(pr + delta);
        s[S.g] = clampByte(pg + delta);
        s[S.b] = clampByte(pb + delta);
        s[S.a] = 0xff;
    }
}

template <Layout P, Layout S>
void mixRows(const QImage& prepared, std::uint8_t* ioBase, std::size_t ioStride, int width, int height,
             const StyleMixOptions& options) {
    const int w = weightOf(options.strengthPercent);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = prepared.constScanLine(y);
        std::uint8_t* io = ioBase + ioStride * static_cast<std::size_t>(y);
        if (options.keepOriginalColours)
            keepColoursRow<P, S>(p, io, width, w);
        else
            mixRow<P, S>(p, io, width, w);
    }
}

QImage asRgb32(const QImage& image, int width, int height) {
    QImage out = image.size() == QSize(width, height)
                     ? image
                     : image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (out.format() != QImage::Format_RGB32) out = out.convertToFormat(QImage::Format_RGB32);
    return out;
}

} // namespace

QImage StyleMix::mix(const QImage& prepared, const QImage& stylized, const StyleMixOptions& options) {
    if (prepared.isNull() || stylized.isNull()) return {};
    if (options.isIdentity()) return stylized;
    const QImage p = asRgb32(prepared, prepared.width(), prepared.height());
    QImage out = asRgb32(stylized, p.width(), p.height());
    out.detach();
    mixRows<kImageLayout, kImageLayout>(p, out.bits(), static_cast<std::size_t>(out.bytesPerLine()),
                                        out.width(), out.height(), options);
    return out;
}

void StyleMix::mixIntoFrame(const QImage& prepared, PixelBuffer& frame, const StyleMixOptions& options) {
    if (prepared.isNull() || options.isIdentity()) return;
    const QImage p = asRgb32(prepared, frame.width(), frame.height());
    mixRows<kImageLayout, kFrameLayout>(p, frame.baseAddress(), frame.bytesPerRow(), frame.width(),
                                        frame.height(), options);
}

bool StyleMix::mixFiles(const QString& preparedPath, const QString& stylizedPath, const QString& outputPath,
                        const StyleMixOptions& options, QString* error) {
    if (options.isIdentity()) return true;
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const std::optional<QImage> prepared = Watermark::readImage(preparedPath);
    if (!prepared || prepared->isNull()) return fail(QStringLiteral("cannot read the prepared picture"));
    const std::optional<QImage> stylized = Watermark::readImage(stylizedPath);
    if (!stylized || stylized->isNull()) return fail(QStringLiteral("cannot read the stylized picture"));
    const QImage result = mix(*prepared, *stylized, options);
    if (!Watermark::writeImage(result, outputPath, 100))
        return fail(QStringLiteral("cannot write the mixed picture: %1").arg(Watermark::lastError()));
    return true;
}

} // namespace kanvo
