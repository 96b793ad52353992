// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kanvo::gen {

// Convolutions on the AMX tiles: bfloat16 inputs and weights, float sums (tdpbf16ps). A run
// of output pixels is computed 32 pixels by 32 output channels at a time in four tiles of
// sums, two of inputs and two of weights.

// Whether this processor has AMX tiles with bfloat16 and the system lets this process use
// them (the permission is asked for once, for the whole process).
bool amxUsable();

// A (T * C) x O float matrix (rows of O, taken in (tap, channel) order) as the weights of
// amxTapRun: for each tap, each block of 32 channels and each block of 16 output channels
// one tile of 16 rows of channel pairs by 16 output channels, in bfloat16. C and O must be
// multiples of 32.
std::vector<std::uint16_t> packAmxTaps(const float* w, int T, int C, int O);

// The weights (O, C, 3, 3) of a 3x3 convolution, row-major, packed as packAmxTaps packs its
// nine taps (ky, kx) in row order.
std::vector<std::uint16_t> packAmxWeights(const float* w, int O, int C);

// The tiles' form of the tap loops: output pixel p of a run of `pixels` gets
// out[p * outStep + o] = sum over taps t and channels c of taps[t][p * inStep + c] *
// W[t * C + c][o], with W packed by packAmxTaps. The last 32-pixel block reads up to 31
// pixels (at inStep) past the run's end, which must be readable; their sums are dropped.
// Needs amxUsable().
void amxTapRun(const std::uint16_t* const* taps, int T, int C, std::ptrdiff_t inStep, const std::uint16_t* w,
               int O, float* out, std::ptrdiff_t outStep, int pixels);

} // namespace kanvo::gen
