// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kanvo::gen {

// The tap loops of a convolution with bfloat16 inputs and float sums, for processors with
// AVX-512 BF16 (vdpbf16ps: two bfloat16 products added to each float lane per instruction).

// Whether this processor has AVX-512 BF16.
bool cpuHasBf16();

// Rounds `n` floats to bfloat16, to nearest even. Needs AVX-512 BF16.
void toBf16(const float* in, std::uint16_t* out, std::size_t n);

// Rounds relu(a x + b) (or a x + b without relu) of `pixels` pixels of C channels to
// bfloat16, as toBf16 of the normalised floats would. Needs AVX-512 BF16.
void normToBf16(const float* in, std::uint16_t* out, std::size_t pixels, int C, const float* a,
                const float* b, bool relu);

// Splits `n` floats into two bfloat16 parts each, hi = bf16(x) and lo = bf16(x - hi), so
// that hi + lo is within about 2^-16 of x. Needs AVX-512 BF16.
void splitBf16(const float* in, std::uint16_t* hi, std::uint16_t* lo, std::size_t n);

// Splits relu(a x + b) (or a x + b) of `pixels` pixels of C channels as splitBf16 would split
// the normalised floats. Needs AVX-512 BF16.
void normSplitBf16(const float* in, std::uint16_t* hi, std::uint16_t* lo, std::size_t pixels, int C,
                   const float* a, const float* b, bool relu);

// The bfloat16 bits of `x`, rounded to nearest even (any processor).
inline std::uint16_t bf16Bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return static_cast<std::uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

// The float nearest to `x` that bfloat16 holds (rounded to nearest even).
float bf16Value(float x);

// A K x N float matrix (rows of N) as the weights of bf16TapRun: bfloat16, the rows taken
// in pairs with the two values of each column side by side ([K/2][N][2]); an odd K gets a
// zero row.
std::vector<std::uint16_t> packBf16Pairs(const float* b, int K, int N);

// The bfloat16 form of the tap loops: output pixel p of a run of `pixels` gets
// out[p * outStep + o] = sum over taps t and channels c of taps[t][p * inStep + c] *
// W[t * C + c][o], with W packed by packBf16Pairs as a (T * C) x O matrix. T is at most
// kMaxTaps, C must be even and O a multiple of 16. Needs AVX-512 BF16.
void bf16TapRun(const std::uint16_t* const* taps, int T, int C, std::ptrdiff_t inStep, const std::uint16_t* w,
                int O, float* out, std::ptrdiff_t outStep, int pixels);

} // namespace kanvo::gen
