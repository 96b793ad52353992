// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MediaKinds.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <optional>

namespace kanvo {

// Where and how large the watermarked picture comes out. Coordinates have their origin at
// the lower-left corner of the output picture, y growing upward.
struct WatermarkLayout {
    qint64 outputWidth, outputHeight, watermarkX, watermarkY, watermarkWidth, watermarkHeight;
    bool operator==(const WatermarkLayout&) const = default;
};

// Scales a picture under a pixel budget and draws a watermark over it; reads and writes
// picture files. Stateless; every function may run on any thread.
//
// Failures are reported as a fixed text beginning "ERROR: " on standard error (one write,
// one whole line) and an empty or false result; a failed write leaves the file system as it
// was.
class Watermark {
public:
    enum class IconPosition { topLeft, topRight, bottomLeft, bottomRight, deadCenter };

    // The first image of the file, turned upright by its stored orientation (EXIF), as
    // viewers show it.
    static std::optional<QImage> readImage(const QString& path);
    // The encoding the path's last extension names (any case), from pictureFormats().
    static std::optional<ImageType> imageTypeForPath(const QString& path);
    // Encodes into a temporary file beside `path` and renames it into place, so an existing
    // file (even the picture's own source) is only ever replaced by a complete one. A
    // working copy (read once by the style tool) is a PNG compressed at the fastest level:
    // a 60-megapixel copy takes seconds instead of most of a minute.
    enum class Use { result, workingCopy };
    static bool writeImage(const QImage& image, const QString& path, double qualityPercent,
                           Use use = Use::result);
    // Why the latest failed writeImage() (or applyWatermark()) on this thread failed, for
    // example "cannot write …: No space left on device"; empty after a success.
    static QString lastError();

    // The transparency of the picture at `path`, upright and scaled to `size`, as an 8-bit
    // alpha picture; a null picture when it has none (no alpha channel, or fully opaque).
    static QImage transparencyOf(const QString& path, QSize size);
    // Writes the picture at `picturePath` with `alpha` as its alpha channel to `outputPath`
    // (a PNG), replacing what is there only once the whole file is written.
    static bool writeWithTransparency(const QString& picturePath, const QImage& alpha,
                                      const QString& outputPath, QString* why);

    static WatermarkLayout computeWatermarkLayout(qint64 W, qint64 H, qint64 w, qint64 h, qint64 pixelBudget,
                                                  IconPosition position, double areaPercent,
                                                  double marginPercent);
    // An opaque RGB picture of the layout's output size: `input` scaled to it, `watermark`
    // blended over its rectangle at the opacity. Null when the output size has no pixels.
    // An input handed over (moved) that needs neither scaling nor conversion is drawn on in
    // place, so a large picture is held once, not twice.
    static QImage composeWatermarkedImage(QImage input, const QImage& watermark,
                                          const WatermarkLayout& layout, double opacityPercent);
    // The layout for the two pictures' sizes, then the composition: what applyWatermark()
    // writes, in memory. Null when the output size has no pixels.
    static QImage watermarked(QImage input, const QImage& watermark, qint64 pixelBudget,
                              IconPosition position, double areaPercent, double marginPercent,
                              double opacityPercent);
    // Reads the input, then the watermark, composes and writes the style tool's working copy.
    // Returns whether the output was written; nothing is written when a picture cannot be read.
    static bool applyWatermark(const QString& inputPath, const QString& watermarkPath, qint64 pixelBudget,
                               IconPosition position, const QString& outputPath, double areaPercent,
                               double marginPercent, double opacityPercent, double qualityPercent);

    // Largest decoded picture readImage() admits, in MiB: a gigapixel at 4 bytes a pixel,
    // far beyond what the style tool takes, so a picture kept at its original size is never
    // refused here first; a header announcing more is refused before anything is allocated.
    static constexpr int readAllocationLimitMiB = 4096;
};

} // namespace kanvo
