// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PictureSize.h"
#include "PngWriter.h"
#include "Tensor.h"

#include <string>

namespace kanvo::gen {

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
                  PngDeflate png = PngDeflate::Compressed);

} // namespace kanvo::gen
