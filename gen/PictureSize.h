// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The sizes of picture the tool takes, shared by every picture reader.

#include <cstdint>
#include <string>

namespace kanvo::gen {

// Largest picture the tool takes (300 megapixels, for example 20000 x 15000). Large pictures
// run in bands with the layers' outputs in scratch files; the picture itself, in and out,
// takes 6 bytes a pixel of memory.
inline constexpr std::int64_t kMaxPixels = 300'000'000;
// Smallest picture: the network pads each side by reflection up to a multiple of 4,
// which needs more rows and columns than it adds.
inline constexpr int kMinSide = 4;

// Throws GenError, naming the picture `label` and its size, when a picture of `width` x
// `height` pixels has more than `maxPixels` pixels or a side shorter than `minSide`.
void checkPictureSize(const std::string& label, std::int64_t width, std::int64_t height,
                      std::int64_t maxPixels = kMaxPixels, int minSide = kMinSide);

} // namespace kanvo::gen
