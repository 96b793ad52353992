// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Tensor.h"

#include <cstdint>
#include <string>

namespace kanvo::gen {

// Whether the file at `path` starts with the PNG signature.
bool looksLikePng(const std::string& path);

// Decodes a PNG file of any colour type, bit depth and interlacing to 8-bit RGB in its
// stored pixel order: alpha and transparency dropped (colour kept unblended), 16-bit
// samples rounded to 8, no gamma conversion. Refuses a picture of more than `maxPixels` or
// with a side under `minSide` before decoding its pixels. `label` names the file in
// messages. Throws GenError.
RgbImage readPng(const std::string& path, const std::string& label, std::int64_t maxPixels, int minSide);

} // namespace kanvo::gen
