// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The file name of a result:
// "Kanvo - <input> - <style>[ 60%][ colours][ steady][ strokes 200%][ 0.4MP| original].<ext>".
// Every option that changes the pixels of a result beyond the plain run says so in the
// name (a strength, kept colours, steadied movie frames), and the megapixel limit is
// written with every decimal it has, so two different results never share a name; plain
// results keep the names they always had.

#include "StyleMix.h"

#include <QString>

#include <optional>

namespace kanvo {

// How a picture's result was sized, as its name says it.
struct PictureSizing {
    bool originalSize = false;    // not scaled to the limit: "original" in its place
    int strokeScalePercent = 100; // stylized at 100/N of the size and enlarged back
    bool operator==(const PictureSizing&) const = default;
};

// " 60%", " colours", " 60% colours", each followed by " steady" for steadied movie
// frames, or nothing for a plain run.
QString styleVariantLabel(const StyleMixOptions& options, bool steady = false);

// The megapixel limit as a name shows it: at least one decimal, and as many more as the
// value has up to six ("0.4", "2.0", "0.36", "1.25").
QString megapixelLabel(double megapixels);

// The result's file name (no folder) for an input file name and a style's title.
// megapixels is the limit named in pictures' names (megapixelLabel + "MP", or "original"
// for a picture kept at its size); none for movies. A stroke scale other than 100 % reads
// " strokes 200%". An input whose name already begins with "Kanvo" gets no second prefix.
QString outputFileName(const QString& inputFileName, const QString& modelTitle,
                       std::optional<double> megapixels, const StyleMixOptions& options = {},
                       bool steady = false, const PictureSizing& sizing = {});

} // namespace kanvo
