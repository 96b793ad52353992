// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "StyleNetwork.h"

namespace kanvo::gen {

// Encodes `image` as an 8-bit RGB PNG into the open file descriptor `fd`. Rows use the
// "up" filter and are compressed in independent parts on every core (run-length deflate,
// whose matches never reach back past a part's start); the parts join into one zlib
// stream, one IDAT chunk each. Throws GenError.
void writePng(const RgbImage& image, int fd);

} // namespace kanvo::gen
