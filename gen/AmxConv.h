// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kanvo::gen {

// A stride-1 3x3 convolution of C to O channels (both multiples of 32) on the AMX tiles:
// bfloat16 inputs and weights, float sums (tdpbf16ps). Each call computes a strip of
// output pixels of one row, 32 pixels by 32 output channels at a time in four tiles.

// Whether this processor has AMX tiles with bfloat16 and the system lets this process use
// them (the permission is asked for once, for the whole process).
bool amxUsable();

// The weights (O, C, 3, 3), row-major, as bfloat16 B tiles: for each tap (ky, kx), each
// block of 32 input channels and each block of 16 output channels one tile of 16 rows of
// channel pairs by 16 output channels.
std::vector<std::uint16_t> packAmxWeights(const float* w, int O, int C);

// Output pixels x0 .. x0 + n - 1 of one row, all O channels: out[p * O + o] for pixel
// x0 + p. `in` points at the padded bfloat16 input's pixel (row, x0) of the output's row
// (the tap at ky = 0, kx = 0), with `rowStep` elements between rows and C elements between
// pixels; the 32-pixel blocks may read up to 31 pixels past the end of the strip, which
// must be readable. Needs amxUsable().
void amxConvRow(const std::uint16_t* in, std::ptrdiff_t rowStep, int C, const std::uint16_t* w, int O,
                float* out, int n);

} // namespace kanvo::gen
