// SPDX-License-Identifier: GPL-3.0-or-later
#include "StrokeScale.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kanvo {

namespace {
// A writable view with no copy: the Mat points into the QImage's own buffer and uses bytesPerLine
// as its row step, so padded rows line up and anything cv::resize writes lands in `image`; it
// expects a 4-byte-per-pixel picture and must not outlive it.
cv::Mat wrap(QImage& image) {
    return cv::Mat(image.height(), image.width(), CV_8UC4, image.bits(), size_t(image.bytesPerLine()));
}
// Read only: the pixels stay shared with the caller's picture (bits() would copy them).
cv::Mat wrapConst(const QImage& image) {
    return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar*>(image.constBits()),
                   size_t(image.bytesPerLine()));
}
} // namespace

// For example, full 4000x3000 at 200 % gives 2000x1500, and at 50 % gives 8000x6000; a side that
// rounds below minimumSide is raised to it. An empty size, or a percent of zero or less, comes
// back unchanged.
QSize StrokeScale::reducedSize(QSize full, int percent, int minimumSide) {
    if (full.isEmpty() || percent <= 0) return full;
    const auto side = [&](int length) {
        return std::max(minimumSide, int(std::lround(double(length) * 100.0 / double(percent))));
    };
    return {side(full.width()), side(full.height())};
}

QImage StrokeScale::resampled(const QImage& image, QSize size) {
    if (image.isNull() || size.isEmpty()) return {};
    // The conversion gives the 4 bytes a pixel that CV_8UC4 expects; when no resampling is needed,
    // this converted picture is the result.
    const QImage source = image.convertToFormat(QImage::Format_RGB32);
    if (source.size() == size) return source;
    QImage out(size, QImage::Format_RGB32);
    // Either the conversion or the allocation can fail for lack of memory, which gives a null
    // result.
    if (source.isNull() || out.isNull()) return {};
    const cv::Mat from = wrapConst(source);
    cv::Mat to = wrap(out);
    // The fourth byte of Format_RGB32 is 0xff throughout and stays so under both filters
    // (the interpolation of a constant is that constant).
    const bool reducing = size.width() <= source.width() && size.height() <= source.height();
    // `to` already has the requested size and type, so cv::resize fills out's buffer in place
    // rather than allocating a new one. A size that grows on either side uses Lanczos.
    cv::resize(from, to, to.size(), 0, 0, reducing ? cv::INTER_AREA : cv::INTER_LANCZOS4);
    return out;
}

bool StrokeScale::resampleFile(const QString& inputPath, QSize size, const QString& outputPath,
                               Watermark::Use use, QString* why) {
    std::optional<QImage> input = Watermark::readImage(inputPath);
    if (!input || input->isNull()) {
        if (why) *why = QStringLiteral("cannot read the picture to resize");
        return false;
    }
    const QImage out = resampled(*input, size);
    // The decoded input is freed before encoding, so only the resampled copy stays in memory
    // during the write.
    input.reset();
    if (out.isNull() || !Watermark::writeImage(out, outputPath, 100, use)) {
        if (why)
            *why = QStringLiteral("cannot write the resized picture: %1")
                       .arg(out.isNull() ? QStringLiteral("out of memory") : Watermark::lastError());
        return false;
    }
    return true;
}

} // namespace kanvo
