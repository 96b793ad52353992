// SPDX-License-Identifier: GPL-3.0-or-later
#include "Watermark.h"

#include "Files.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

namespace kanvo {

namespace {

thread_local QString lastFailure;

// The message as one whole line in one write, so concurrent diagnostics never interleave
// or glue together.
void reportError(const char* message) {
    const std::string text = std::string(message) + '\n';
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// Drops the fraction, toward zero; values with no 64-bit integer meaning give 0 or the limit.
qint64 trunc64(double v) {
    if (std::isnan(v)) return 0;
    constexpr double limit = 9.2e18;
    if (v >= limit) return std::numeric_limits<qint64>::max();
    if (v <= -limit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(v);
}

void admitLargePictures() {
    static std::once_flag once;
    std::call_once(once, [] {
        const int current = QImageReader::allocationLimit();
        if (current != 0 && current < Watermark::readAllocationLimitMiB)
            QImageReader::setAllocationLimit(Watermark::readAllocationLimitMiB);
    });
}

// Scales with area averaging when shrinking (every source pixel contributes, so fine
// detail does not alias) and bilinear filtering when enlarging.
QImage scaledTo(const QImage& image, int width, int height) {
    if (image.width() == width && image.height() == height) return image;
    return image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool fitsInt(qint64 v) {
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

} // namespace

std::optional<QImage> Watermark::readImage(const QString& path) {
    admitLargePictures();
    // Only regular files: a folder cannot be decoded and a FIFO or device could block.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        reportError("ERROR: cannot open input image");
        return std::nullopt;
    }
    QImageReader reader(&file);
    // Upright, as a viewer shows it: a stored orientation (a phone photo taken sideways)
    // is applied here, and the prepared copy is written without one.
    reader.setAutoTransform(true);
    // A header announcing more pixels than the limit admits fails here, before the decoder
    // would refuse it with a message of its own.
    const QSize announced = reader.size();
    const bool tooLarge = announced.isValid() && qint64(announced.width()) * announced.height() * 4 >
                                                     qint64(readAllocationLimitMiB) << 20;
    QImage image;
    if (tooLarge || !reader.read(&image) || image.isNull()) {
        reportError("ERROR: cannot read (first) input image");
        return std::nullopt;
    }
    return image;
}

std::optional<ImageType> Watermark::imageTypeForPath(const QString& path) {
    const std::optional<PictureFormat> format = pictureFormatForPath(path);
    if (!format) return std::nullopt;
    return format->type;
}

bool Watermark::writeImage(const QImage& image, const QString& path, double qualityPercent, Use use) {
    const std::optional<ImageType> type = imageTypeForPath(path);
    if (!type) {
        reportError("ERROR: cannot determine image type");
        return false;
    }
    if (QFileInfo(path).isDir()) {
        lastFailure = QStringLiteral("%1 is a folder").arg(path);
        reportError("ERROR: cannot open output file");
        return false;
    }
    int quality = -1;
    if (*type == ImageType::JPEG) {
        const double q = std::isnan(qualityPercent) ? 100.0 : std::clamp(qualityPercent, 0.0, 100.0);
        quality = static_cast<int>(std::lround(q));
    }
    // Qt's PNG writer takes a quality q as zlib level (100 - q) * 9 / 91: 89 is level 1.
    if (*type == ImageType::PNG && use == Use::workingCopy) quality = 89;
    // The pixels alone, without copying them: no colour profile, text or other metadata of
    // the source travels along. Without an orientation tag the picture reads as upright.
    const QImage source = image.colorCount() > 0 ? image.convertToFormat(QImage::Format_RGB32) : image;
    const QImage plain(source.constBits(), source.width(), source.height(), source.bytesPerLine(),
                       source.format());
    // Every byte is checked on its way to the disk; a short write leaves the old file.
    QString why;
    bool notOpened = false;
    if (!saveImageAtomically(plain, path, writerFormatName(*type), quality, &why, &notOpened)) {
        lastFailure = why;
        reportError(notOpened ? "ERROR: cannot open output file" : "ERROR: cannot generate output file");
        return false;
    }
    lastFailure.clear();
    return true;
}

QString Watermark::lastError() {
    return lastFailure;
}

QImage Watermark::transparencyOf(const QString& path, QSize size) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QImage image;
    if (size.isEmpty() || !reader.read(&image) || !image.hasAlphaChannel()) return {};
    QImage alpha = image.convertToFormat(QImage::Format_Alpha8);
    image = QImage();
    bool opaque = true;
    for (int y = 0; y < alpha.height() && opaque; ++y) {
        const uchar* line = alpha.constScanLine(y);
        opaque = std::all_of(line, line + alpha.width(), [](uchar a) { return a == 255; });
    }
    if (opaque) return {};
    return alpha.size() == size ? alpha : alpha.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool Watermark::writeWithTransparency(const QString& picturePath, const QImage& alpha,
                                      const QString& outputPath, QString* why) {
    QImage picture(picturePath);
    if (picture.isNull()) {
        if (why) *why = QStringLiteral("cannot read the stylized picture");
        return false;
    }
    picture = picture.convertToFormat(QImage::Format_ARGB32);
    picture.setAlphaChannel(
        alpha.size() == picture.size()
            ? alpha
            : alpha.scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    return saveImageAtomically(picture, outputPath, "png", -1, why);
}

WatermarkLayout Watermark::computeWatermarkLayout(qint64 W, qint64 H, qint64 w, qint64 h, qint64 pixelBudget,
                                                  IconPosition position, double areaPercent,
                                                  double marginPercent) {
    WatermarkLayout l{};
    if (pixelBudget <= 0) return l; // no pixels allowed: nothing to draw on

    const double s = std::sqrt(static_cast<double>(W * H) / static_cast<double>(pixelBudget));
    if (s > 1.0) {
        l.outputWidth = trunc64(static_cast<double>(W) / s);
        l.outputHeight = trunc64(static_cast<double>(H) / s);
    } else {
        l.outputWidth = W;
        l.outputHeight = H;
    }
    const qint64 A = trunc64(static_cast<double>(l.outputWidth * l.outputHeight) * areaPercent / 100.0);
    const double t = std::sqrt(static_cast<double>(w * h) / static_cast<double>(A)); // A == 0: infinity
    l.watermarkWidth = trunc64(static_cast<double>(w) / t);
    l.watermarkHeight = trunc64(static_cast<double>(h) / t);
    const qint64 m =
        trunc64(static_cast<double>(std::min(l.watermarkWidth, l.watermarkHeight)) * marginPercent / 100.0);

    const qint64 Wp = l.outputWidth, Hp = l.outputHeight, ww = l.watermarkWidth, wh = l.watermarkHeight;
    switch (position) {
    case IconPosition::topLeft:
        l.watermarkX = m;
        l.watermarkY = Hp - m - wh;
        break;
    case IconPosition::topRight:
        l.watermarkX = Wp - m - ww;
        l.watermarkY = Hp - m - wh;
        break;
    case IconPosition::bottomLeft:
        l.watermarkX = m;
        l.watermarkY = m;
        break;
    case IconPosition::bottomRight:
        l.watermarkX = Wp - m - ww;
        l.watermarkY = m;
        break;
    case IconPosition::deadCenter:
        // Lower-right corner m pixels left of and below the centre (not centred on purpose).
        l.watermarkX = Wp / 2 - m - ww;
        l.watermarkY = Hp / 2 - m;
        break;
    }
    return l;
}

QImage Watermark::composeWatermarkedImage(QImage input, const QImage& watermark,
                                          const WatermarkLayout& layout, double opacityPercent) {
    const qint64 W = layout.outputWidth, H = layout.outputHeight;
    if (input.isNull() || W <= 0 || H <= 0 || !fitsInt(W) || !fitsInt(H)) return {};

    QImage base = scaledTo(input, static_cast<int>(W), static_cast<int>(H));
    input = QImage(); // at the same size `base` now holds the only reference
    if (base.isNull()) return {};
    const QColorSpace srgb(QColorSpace::SRgb);
    if (base.colorSpace().isValid() && base.colorSpace() != srgb) base.convertToColorSpace(srgb);

    QImage out;
    if (base.hasAlphaChannel()) {
        // Transparent parts are laid on white, as a picture without transparency shows them
        // (a result that keeps the transparency takes it back from its input).
        out = QImage(base.size(), QImage::Format_RGB32);
        if (out.isNull()) return {};
        out.fill(Qt::white);
        QPainter p(&out);
        p.drawImage(0, 0, base);
    } else {
        out = base.convertToFormat(QImage::Format_RGB32);
    }
    base = QImage();
    if (out.isNull()) return {};

    const qint64 ww = layout.watermarkWidth, wh = layout.watermarkHeight;
    if (!watermark.isNull() && ww > 0 && wh > 0 && fitsInt(ww) && fitsInt(wh) && fitsInt(layout.watermarkX) &&
        fitsInt(H - layout.watermarkY - wh)) {
        const QImage mark = scaledTo(watermark, static_cast<int>(ww), static_cast<int>(wh));
        if (!mark.isNull()) {
            const double opacity =
                std::isnan(opacityPercent) ? 1.0 : std::clamp(opacityPercent / 100.0, 0.0, 1.0);
            QPainter p(&out);
            p.setOpacity(opacity);
            // The layout's y grows upward from the bottom edge; the painter's grows downward.
            p.drawImage(
                QPoint(static_cast<int>(layout.watermarkX), static_cast<int>(H - layout.watermarkY - wh)),
                mark);
        }
    }
    return out;
}

QImage Watermark::watermarked(QImage input, const QImage& watermark, qint64 pixelBudget,
                              IconPosition position, double areaPercent, double marginPercent,
                              double opacityPercent) {
    const WatermarkLayout layout =
        computeWatermarkLayout(input.width(), input.height(), watermark.width(), watermark.height(),
                               pixelBudget, position, areaPercent, marginPercent);
    return composeWatermarkedImage(std::move(input), watermark, layout, opacityPercent);
}

bool Watermark::applyWatermark(const QString& inputPath, const QString& watermarkPath, qint64 pixelBudget,
                               IconPosition position, const QString& outputPath, double areaPercent,
                               double marginPercent, double opacityPercent, double qualityPercent) {
    std::optional<QImage> input = readImage(inputPath);
    if (!input) return false;
    const std::optional<QImage> watermark = readImage(watermarkPath);
    if (!watermark) return false;
    // Handed over: at its own size the picture is watermarked in place, not copied.
    const QImage composed = watermarked(std::move(*input), *watermark, pixelBudget, position, areaPercent,
                                        marginPercent, opacityPercent);
    input.reset();
    if (composed.isNull()) return false;
    return writeImage(composed, outputPath, qualityPercent, Use::workingCopy);
}

} // namespace kanvo
