// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PngWriter.h"
#include "StyleNetwork.h"

#include <string>

namespace kanvo::gen {

// Largest picture the tool takes (about 40 megapixels, for example 8000 x 5000): the
// network needs about 200 bytes per pixel while it runs.
inline constexpr std::int64_t kMaxPixels = 40'000'000;
// Smallest picture: the network pads each side by reflection up to a multiple of 4,
// which needs more rows and columns than it adds.
inline constexpr int kMinSide = 4;

// Throws GenError, naming the picture `label` and its size, when a picture of `width` x
// `height` pixels has more than `maxPixels` pixels or a side shorter than `minSide`.
void checkPictureSize(const std::string& label, std::int64_t width, std::int64_t height,
                      std::int64_t maxPixels = kMaxPixels, int minSide = kMinSide);

// Reads a picture in its stored pixel order (EXIF orientation not applied), converted to
// 8-bit RGB (alpha dropped). Refuses pictures outside the size limits before decoding.
// Throws GenError.
RgbImage readPicture(const std::string& path);

// The writer format for an output path's extension ("jpg", "jpeg", "png", "bmp", any
// case), or an empty string when the tool cannot write that extension.
std::string outputFormat(const std::string& path);

// Encodes `image` in `format` (from outputFormat) into the open file descriptor `fd`
// (JPEG at the highest quality; PNG deflated as `png` says). Throws GenError.
void writePicture(const RgbImage& image, const std::string& format, int fd,
                  PngDeflate png = PngDeflate::RunLength);

} // namespace kanvo::gen
