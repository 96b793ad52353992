// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Stroke scale: the style network paints brush strokes of a fixed number of pixels, so the
// larger a picture, the finer its strokes look. At a stroke scale of N percent the picture
// the style tool is given is reduced to 100/N of its size (area averaging) and the tool's
// result is enlarged back to the full size (Lanczos, 8x8 taps), which makes every stroke
// N/100 times as large at the same output size. Below 100 % the strokes get finer.

#include "Watermark.h"

#include <QImage>
#include <QSize>
#include <QString>

namespace kanvo {

class StrokeScale {
public:
    // The size the style tool works at for a picture of `full` size: each side times
    // 100/percent, rounded, and at least `minimumSide`.
    static QSize reducedSize(QSize full, int percent, int minimumSide);

    // `image` resampled to `size` as an opaque Format_RGB32 picture: area averaging when
    // reducing, Lanczos interpolation when enlarging. Null for a null picture or size.
    static QImage resampled(const QImage& image, QSize size);

    // Reads the picture at `inputPath`, resamples it to `size` and writes it to `outputPath`
    // in the format its extension names (highest quality; a working copy for the style tool
    // is written faster, see Watermark::writeImage). False with a description in *why when a
    // file cannot be read or written.
    static bool resampleFile(const QString& inputPath, QSize size, const QString& outputPath,
                             Watermark::Use use, QString* why);
};

} // namespace kanvo
