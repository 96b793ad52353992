// SPDX-License-Identifier: GPL-3.0-or-later
#include "PictureSize.h"

#include "GenError.h"

namespace kanvo::gen {

// The pixel-count test comes first, so a picture failing both reports megapixels; the limit is
// shown rounded down to whole megapixels, 300 for kMaxPixels.
void checkPictureSize(const std::string& label, std::int64_t width, std::int64_t height,
                      std::int64_t maxPixels, int minSide) {
    const std::string size =
        label + " is " + std::to_string(width) + "x" + std::to_string(height) + " pixels; ";
    if (width * height > maxPixels)
        throw GenError(size + "at most " + std::to_string(maxPixels / 1'000'000) +
                       " megapixels are supported");
    if (width < minSide || height < minSide)
        throw GenError(size + "the smallest picture the network takes is " + std::to_string(minSide) + "x" +
                       std::to_string(minSide));
}

} // namespace kanvo::gen
