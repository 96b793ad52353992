// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kanvo::gen {

// Convolutions on the AMX tiles: bfloat16 inputs and weights, float sums (tdpbf16ps). A run
// of output pixels is computed 32 pixels by 32 output channels at a time in four tiles of
// sums, two of inputs and two of weights.

// Whether this processor has AMX tiles with bfloat16 and the system lets this process use
// them (the permission is asked for once, for the whole process).
bool amxUsable();

// What the tiles read lies on 64-byte boundaries: a tile row that straddles two cache lines
// costs two loads, and the loops slow down by a quarter for the weights or the inputs
// alone, by 40 % for both. The heap gives 16-byte boundaries only.
constexpr std::size_t kTileAlign = 64;

// Its vectors leave new values unset (the packing writes every one).
template <typename T> struct TileAllocator {
    using value_type = T;
    TileAllocator() = default;
    template <typename U> TileAllocator(const TileAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kTileAlign)));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(kTileAlign)); }
    template <typename U> void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const TileAllocator<U>&) const { return true; }
};

// Weights packed for the tiles.
using AmxWeights = std::vector<std::uint16_t, TileAllocator<std::uint16_t>>;

struct TileBufferDeleter {
    void operator()(std::uint16_t* p) const { ::operator delete[](p, std::align_val_t(kTileAlign)); }
};
// A buffer of n bfloat16 values (zeros) that the tiles read, on a 64-byte boundary.
using TileBuffer = std::unique_ptr<std::uint16_t[], TileBufferDeleter>;
inline TileBuffer newTileBuffer(std::size_t n) {
    return TileBuffer(new (std::align_val_t(kTileAlign)) std::uint16_t[n]());
}

// Copies `n` floats to `to` past the caches (streaming stores, then a store fence): for
// outputs written once and read much later, whose old contents need not be fetched first.
// Needs AVX-512.
void streamFloats(float* to, const float* from, std::size_t n);

// A (T * C) x O float matrix (rows of O, taken in (tap, channel) order) as the weights of
// amxTapRun: for each tap, each block of 32 channels and each block of 16 output channels
// one tile of 16 rows of channel pairs by 16 output channels, in bfloat16. C and O must be
// multiples of 32.
AmxWeights packAmxTaps(const float* w, int T, int C, int O);

// packAmxTaps into `out`, which has room for T * C * O values.
void packAmxTapsInto(const float* w, int T, int C, int O, std::uint16_t* out);

// The weights (O, C, 3, 3) of a 3x3 convolution, row-major, packed as packAmxTaps packs its
// nine taps (ky, kx) in row order.
AmxWeights packAmxWeights(const float* w, int O, int C);

// The tiles' form of the tap loops: output pixel p of a run of `pixels` gets
// out[p * outStep + o] = sum over taps t and channels c of taps[t][p * inStep + c] *
// W[t * C + c][o], with W packed by packAmxTaps. The last 32-pixel block reads up to 31
// pixels (at inStep) past the run's end, which must be readable; their sums are dropped.
// Needs amxUsable().
void amxTapRun(const std::uint16_t* const* taps, int T, int C, std::ptrdiff_t inStep, const std::uint16_t* w,
               int O, float* out, std::ptrdiff_t outStep, int pixels);

// amxTapRun with each tap's weights apart: weights[t] is tap t's C x O matrix packed by
// packAmxTaps (as one tap), so that taps can share weights.
void amxTapRunPerTap(const std::uint16_t* const* taps, const std::uint16_t* const* weights, int T, int C,
                     std::ptrdiff_t inStep, int O, float* out, std::ptrdiff_t outStep, int pixels);

} // namespace kanvo::gen
