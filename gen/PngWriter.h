// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Tensor.h"

namespace kanvo::gen {

// How the image data is deflated: "up"-filtered rows as literals with a Huffman code of
// their own (deflateLiterals), or stored unfiltered (a file about the size of the pixels that any reader
// takes at copying speed, for a scratch file read once).
enum class PngDeflate { Compressed, Stored };

// Encodes `image` as an 8-bit RGB PNG into the open file descriptor `fd`. Rows are
// compressed in independent parts on every core (no part refers back to another); the
// parts join into one zlib stream, one IDAT chunk each. Throws GenError.
void writePng(const RgbImage& image, int fd, PngDeflate mode = PngDeflate::Compressed);

} // namespace kanvo::gen
