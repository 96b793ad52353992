// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The file name of a result: "Kanvo - <input> - <style>[ 60%][ colours][ 0.4MP].<ext>".
// Results tuned with a strength or kept colours say so in their names, so they never
// replace the plain result; plain results keep the names they always had.

#include "StyleMix.h"

#include <QString>

#include <optional>

namespace kanvo {

// " 60%", " colours", " 60% colours", or nothing for the identity options.
QString styleVariantLabel(const StyleMixOptions& options);

// The result's file name (no folder) for an input file name and a style's title.
// megapixels is the limit named in pictures' names ("%.1fMP"); none for movies. An input
// whose name already begins with "Kanvo" gets no second prefix.
QString outputFileName(const QString& inputFileName, const QString& modelTitle,
                       std::optional<double> megapixels, const StyleMixOptions& options = {});

} // namespace kanvo
