// SPDX-License-Identifier: GPL-3.0-or-later
#include "AmxConv.h"

#include "Bf16Taps.h"

#include <cpuid.h>
#include <cstring>

#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

// The functions marked with this use the AMX and AVX-512 instructions although the rest of the
// file is built without them, so they may run only after amxUsable() or the matching processor
// check has returned true.
#define KANVO_AMX __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bw")))

namespace kanvo::gen {

namespace {

// arch_prctl requests of the system's extended-state permissions (asm/prctl.h).
constexpr int kArchRequestPermission = 0x1023;
// The number of the tile-data part of the extended state. The process asks for it once, in
// amxUsable(), before any tile instruction runs.
constexpr int kTileDataFeature = 18;

// The tile configuration of the loops below: tiles 0-3 hold sums (16 pixels by 16 output
// channels of floats), 4-5 inputs (16 pixels by 32 channels), 6-7 weights (16 channel
// pairs by 16 output channels); every tile is 16 rows of 64 bytes.
struct alignas(64) TileConfig {
    // Palette 1 has eight tiles of at most 16 rows of 64 bytes, the shape every loop below uses.
    std::uint8_t palette = 1;
    std::uint8_t startRow = 0;
    // Must stay zero: the tile configuration instruction rejects a configuration whose reserved
    // bytes are set.
    std::uint8_t reserved[14] = {};
    // Only the first eight entries are set; the other tiles stay unused at zero rows.
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

// Every tile is 16 rows of 64 bytes: 16 floats of sums, 32 bfloat16 input channels, or 16 output
// channels of bfloat16 pairs.
TileConfig tileConfig() {
    TileConfig c;
    for (int t = 0; t < 8; ++t) {
        c.bytesPerRow[t] = 64;
        c.rows[t] = 16;
    }
    return c;
}

bool processorHasAmx() {
    unsigned a, b, c, d;
    // Fails when leaf 7 lies beyond the processor's highest leaf, and then there are no tiles to
    // check.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    // Leaf 7 EDX bit 24 is AMX-TILE and bit 22 is AMX-BF16; streamFloats and the target attribute
    // also need avx512bw.
    const bool tile = d & (1u << 24), bf16Tiles = d & (1u << 22);
    __builtin_cpu_init();
    return tile && bf16Tiles && __builtin_cpu_supports("avx512bw");
}

} // namespace

bool amxUsable() {
    // Initialised once, on the first call and safely across threads. The permission syscall
    // returns 0 when it is granted, so a refusal makes AMX unusable for the rest of the run.
    static const bool usable =
        processorHasAmx() && syscall(SYS_arch_prctl, kArchRequestPermission, kTileDataFeature) == 0;
    return usable;
}

void packAmxTapsInto(const float* w, int T, int C, int O, std::uint16_t* out) {
    // Integer division drops any channels past the last full block, which is why C and O must be
    // multiples of 32.
    const int cBlocks = C / 32, oBlocks = O / 16;
    for (int t = 0; t < T; ++t)
        for (int cb = 0; cb < cBlocks; ++cb)
            for (int ob = 0; ob < oBlocks; ++ob) {
                // Tile (t, cb, ob) starts at ((t * cBlocks + cb) * oBlocks + ob) * 512. For
                // example, with C = 64 and O = 32, tile (1, 0, 1) is tile 5 and starts at value
                // 2560.
                std::uint16_t* tile =
                    out + ((static_cast<std::size_t>(t) * cBlocks + cb) * oBlocks + ob) * 512;
                for (int r = 0; r < 16; ++r) {
                    // Row r of the tile: for each output channel n, the pair of channels 2r, 2r + 1
                    // (the first in the low half of the pair's 32 bits).
                    const float* even = w + (static_cast<std::size_t>(t) * C + cb * 32 + 2 * r) * O + ob * 16;
                    // Channel 2r + 1 is the next row of w, O floats further on.
                    const float* odd = even + O;
                    std::uint32_t pairs[16];
                    for (int n = 0; n < 16; ++n)
                        pairs[n] = bf16Bits(even[n]) | static_cast<std::uint32_t>(bf16Bits(odd[n])) << 16;
                    // The 16 pairs are 64 bytes, one tile row; rows lie 32 values apart.
                    std::memcpy(tile + r * 32, pairs, sizeof pairs);
                }
            }
}

AmxWeights packAmxTaps(const float* w, int T, int C, int O) {
    AmxWeights out(static_cast<std::size_t>(T) * (C / 32) * (O / 16) * 512);
    packAmxTapsInto(w, T, C, O, out.data());
    return out;
}

AmxWeights packAmxWeights(const float* w, int O, int C) {
    // As packAmxTaps packs the rows (tap, channel), read straight from (O, C, 3, 3).
    const int cBlocks = C / 32, oBlocks = O / 16;
    // This size equals 9 * cBlocks * oBlocks * 512 only when C and O are whole multiples of the
    // block sizes.
    AmxWeights out(static_cast<std::size_t>(9) * C * O);
    for (int t = 0; t < 9; ++t)
        for (int cb = 0; cb < cBlocks; ++cb)
            for (int ob = 0; ob < oBlocks; ++ob) {
                std::uint16_t* tile =
                    out.data() + ((static_cast<std::size_t>(t) * cBlocks + cb) * oBlocks + ob) * 512;
                for (int r = 0; r < 16; ++r) {
                    std::uint32_t pairs[16];
                    for (int n = 0; n < 16; ++n) {
                        // Each channel's nine taps are consecutive, so tap t of output ob * 16 + n
                        // and channel cb * 32 + 2r lies at ((o * C + c) * 9 + t).
                        const float* even =
                            w + ((static_cast<std::size_t>(ob) * 16 + n) * C + cb * 32 + 2 * r) * 9 + t;
                        // even[9] is the same tap of the next channel.
                        pairs[n] = bf16Bits(even[0]) | static_cast<std::uint32_t>(bf16Bits(even[9])) << 16;
                    }
                    std::memcpy(tile + r * 32, pairs, sizeof pairs);
                }
            }
    return out;
}

void amxTapRun(const std::uint16_t* const* taps, int T, int C, std::ptrdiff_t inStep, const std::uint16_t* w,
               int O, float* out, std::ptrdiff_t outStep, int pixels) {
    const std::size_t tapValues = static_cast<std::size_t>(C) * O;
    constexpr int kFewTaps = 32;
    const std::uint16_t* few[kFewTaps];
    // Holds no memory unless there are more than 32 taps, as with 81 taps for a 9x9 kernel; below
    // that the stack array serves.
    std::vector<const std::uint16_t*> many(T > kFewTaps ? T : 0);
    const std::uint16_t** weights = T > kFewTaps ? many.data() : few;
    for (int t = 0; t < T; ++t)
        weights[t] = w + t * tapValues;
    amxTapRunPerTap(taps, weights, T, C, inStep, O, out, outStep, pixels);
}

KANVO_AMX void streamFloats(float* to, const float* from, std::size_t n) {
    std::size_t i = 0;
    // Copies single floats until the destination reaches a 64-byte boundary, because the streaming
    // store needs an aligned address.
    for (; i < n && reinterpret_cast<std::uintptr_t>(to + i) % 64 != 0; ++i)
        to[i] = from[i];
    for (; i + 16 <= n; i += 16)
        _mm512_stream_ps(to + i, _mm512_loadu_ps(from + i));
    for (; i < n; ++i)
        to[i] = from[i];
    // Streaming stores are weakly ordered; the fence makes them visible before any later store.
    _mm_sfence();
}

// Works on blocks of 32 pixels by 32 output channels. Tile 0 holds pixels 0-15 of block ob, tile 1
// pixels 0-15 of block ob + 1, tile 2 pixels 16-31 of block ob, and tile 3 pixels 16-31 of block
// ob + 1. Input tiles 4 and 5 are each used twice, as are weight tiles 6 and 7.
KANVO_AMX void amxTapRunPerTap(const std::uint16_t* const* taps, const std::uint16_t* const* weights, int T,
                               int C, std::ptrdiff_t inStep, int O, float* out, std::ptrdiff_t outStep,
                               int pixels) {
    static const TileConfig config = tileConfig();
    // Loaded on every call: the tile state belongs to the calling thread and is released at the
    // end.
    _tile_loadconfig(&config);
    const int cBlocks = C / 32, oBlocks = O / 16;
    // The tile loads take strides in bytes; inStep counts bfloat16 values and outStep counts
    // floats.
    const std::size_t inStride = static_cast<std::size_t>(inStep) * sizeof(std::uint16_t);
    const std::size_t outStride = static_cast<std::size_t>(outStep) * sizeof(float);
    // The 32 pixels of a last, partial block, in rows of 32 floats (128 bytes).
    alignas(64) float tail[32 * 32];
    for (int x = 0; x < pixels; x += 32) {
        for (int ob = 0; ob < oBlocks; ob += 2) {
            _tile_zero(0);
            _tile_zero(1);
            _tile_zero(2);
            _tile_zero(3);
            for (int t = 0; t < T; ++t) {
                const std::uint16_t* a = taps[t] + x * inStep;
                const std::uint16_t* b = weights[t] + static_cast<std::size_t>(ob) * 512;
                // The weight tile of the next 32 channels lies oBlocks tiles further on, following
                // the packing order (t, cb, ob).
                for (int cb = 0; cb < cBlocks; ++cb, a += 32, b += static_cast<std::size_t>(oBlocks) * 512) {
                    _tile_loadd(4, a, inStride);
                    _tile_loadd(6, b, 64);
                    _tile_dpbf16ps(0, 4, 6);
                    _tile_loadd(5, a + 16 * inStep, inStride);
                    _tile_dpbf16ps(2, 5, 6);
                    // The tile for output block ob + 1 directly follows that of block ob.
                    _tile_loadd(7, b + 512, 64);
                    _tile_dpbf16ps(1, 4, 7);
                    _tile_dpbf16ps(3, 5, 7);
                }
            }
            float* o = out + x * outStep + ob * 16;
            if (x + 32 <= pixels) {
                _tile_stored(0, o, outStride);
                _tile_stored(1, o + 16, outStride);
                _tile_stored(2, o + 16 * outStep, outStride);
                _tile_stored(3, o + 16 * outStep + 16, outStride);
            } else {
                _tile_stored(0, tail, 128);
                _tile_stored(1, tail + 16, 128);
                _tile_stored(2, tail + 16 * 32, 128);
                _tile_stored(3, tail + 16 * 32 + 16, 128);
                for (int p = 0; p < pixels - x; ++p)
                    std::memcpy(o + p * outStep, tail + p * 32, 32 * sizeof(float));
            }
        }
    }
    // Returns the tiles to their initial state, so the thread carries no tile state between calls.
    _tile_release();
}

} // namespace kanvo::gen
