// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Tensor.h"

namespace kanvo::gen {

// How the image data is deflated: run-length matches on "up"-filtered rows, or stored
// unfiltered (a file about the size of the pixels that any reader takes at copying speed,
// for a scratch file read once).
enum class PngDeflate { RunLength, Stored };

// Encodes `image` as an 8-bit RGB PNG into the open file descriptor `fd`. Rows are
// compressed in independent parts on every core (run-length deflate, whose matches never
// reach back past a part's start); the parts join into one zlib stream, one IDAT chunk
// each. Throws GenError.
void writePng(const RgbImage& image, int fd, PngDeflate mode = PngDeflate::RunLength);

} // namespace kanvo::gen
