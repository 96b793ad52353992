// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The convolutions of the network: each layer's weights rearranged once for its kernel, and
// the passes that run a layer over a whole tensor, gathering its output's statistics.

#include "AmxConv.h"
#include "Bf16Taps.h"
#include "ModelArchive.h"
#include "NetworkKernels.h"
#include "Normalisation.h"
#include "Tensor.h"
#include "ThreadPool.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kanvo::gen {

// One gathered sub-convolution: output grid point (i, j) reads the input rows
// i * stride + dy[t] and the columns j * stride + dx0 + u, u in [0, nx), and lands on
// output pixel (i * ostep + oy, j * ostep + ox). Weights are a K x O matrix with
// K = dy.size() * nx * cin, rows in (row tap, column tap, channel) order.
struct Plan {
    std::vector<int> dy;
    int dx0 = 0, nx = 0;
    int oy = 0, ox = 0;
    std::vector<float> w;
    std::vector<std::uint16_t> wBf16; // w packed by packBf16Pairs, when the layer runs in bf16
    AmxWeights wAmx;                  // w packed by packAmxTaps, when it runs on the tiles
};

// One convolution of the network with its weights in the forms its kernels read, and the
// scale and shift of the instance norm after it.

struct ConvLayer {
    std::string name;
    bool transposed = false;
    int stride = 1, k = 3, cin = 0, cout = 0;
    std::vector<Plan> plans;
    std::vector<float> scale, shift;
    std::vector<float> direct; // (ky, kx, o, c) for the 3-channel output convolution
    float* winograd = nullptr; // 36 matrices C x O: G g G^T of every 3x3 kernel (the network's block)
    // The 36 matrices for the tiles, each split in two bfloat16 parts and packed by packAmxTaps
    // as two taps (hi, lo), taken against the transformed input's parts in all four products
    // (so that only the parts' rounding, about 2^-17, is left). Empty unless the Winograd
    // layer runs on the tiles.
    AmxWeights winogradAmx;
    // The plans' tap loops take bfloat16 inputs and sum in float (weights in Plan::wBf16, or
    // Plan::wAmx on the tiles).
    bool bf16 = false;
    // On the tiles with every value split into two bfloat16 parts, x = hi + lo: the products
    // hi*hi + hi*lo + lo*hi come within about 2^-16 of the float ones (Plan::wAmx holds the
    // weights' parts for the three products, taps in that order).
    bool split = false;
    AmxWeights amx;     // the weights as AMX tiles, when the layer runs on them
    std::string kernel; // what computes the layer's products, for the profile
};

// `winograd`: room for the layer's 36 * cin * cout transformed weights when it runs by Winograd.
// `tiles` without `bf16` or `split` on a stride-1 3x3 layer: it runs on the tiles with its
// weights in ConvLayer::amx, set by the caller (packAmxWeights), and gets no plans.
std::unique_ptr<ConvLayer> makeLayer(const StyleModel& model, const std::string& conv,
                                     const std::string& norm, bool transposed, int stride, int k, int cin,
                                     int cout, bool bf16, bool tiles, bool split, float* winograd);

// The bfloat16 copy of a layer's input with a border of zeros, as the AMX loops read it:
// one row and one column before, one row after, and after each row enough zero pixels for
// the last 32-pixel block. Its memory comes from the pass's tensors (the full-size ones are
// free while the residual blocks run), so it touches no fresh pages.
class PaddedBf16 {
public:
    explicit PaddedBf16(TensorCache& cache) : cache_(cache) {}
    ~PaddedBf16() {
        if (block_.data) cache_.give(std::move(block_));
    }
    PaddedBf16(const PaddedBf16&) = delete;
    PaddedBf16& operator=(const PaddedBf16&) = delete;

    // The copy of `in`, normalised by `norm` when given.
    void fill(const Tensor& in, const InputNorm* norm, ThreadPool& pool) {
        h_ = in.h + 2;
        c_ = in.c;
        rowStep_ = (static_cast<std::ptrdiff_t>((in.w + 31) / 32) * 32 + 2) * c_;
        // Two bfloat16 values per float of the block. One row more than the copy needs, so
        // that the copy can start on a 64-byte boundary (every row then starts on one: with
        // channels in multiples of 32, a row is a multiple of 32 values).
        const int floatsPerRow = static_cast<int>((rowStep_ + 1) / 2);
        if (block_.h != h_ + 1 || block_.w != floatsPerRow) {
            if (block_.data) cache_.give(std::move(block_));
            block_ = cache_.take(h_ + 1, floatsPerRow, 1);
        }
        const auto at = reinterpret_cast<std::uintptr_t>(block_.data.get());
        start_ = reinterpret_cast<std::uint16_t*>((at + kTileAlign - 1) & ~(kTileAlign - 1));
        std::uint16_t* base = data();
        pool.parallelFor(h_, [&](std::int64_t r, int) {
            std::uint16_t* row = base + r * rowStep_;
            const int y = static_cast<int>(r) - 1;
            if (y < 0 || y >= in.h) {
                std::memset(row, 0, static_cast<std::size_t>(rowStep_) * sizeof(std::uint16_t));
                return;
            }
            std::memset(row, 0, static_cast<std::size_t>(c_) * sizeof(std::uint16_t));
            const std::size_t n = static_cast<std::size_t>(in.w) * c_;
            if (norm)
                normToBf16(in.pixel(y, 0), row + c_, static_cast<std::size_t>(in.w), c_, norm->a.data(),
                           norm->b.data(), norm->relu);
            else
                toBf16(in.pixel(y, 0), row + c_, n);
            std::memset(row + c_ + n, 0,
                        (static_cast<std::size_t>(rowStep_) - c_ - n) * sizeof(std::uint16_t));
        });
    }
    std::uint16_t* data() { return start_; }
    std::ptrdiff_t rowStep() const { return rowStep_; }

private:
    TensorCache& cache_;
    Tensor block_;
    std::uint16_t* start_ = nullptr;
    int h_ = 0, c_ = 0;
    std::ptrdiff_t rowStep_ = 0;
};

// Runs one convolution over the whole input and returns its raw output together with the
// output's per-channel moments. `norm`, when given, is applied to the input as it is read
// (the zero padding stays zero). The grid of output points is cut into items of a few rows
// and up to a few hundred columns; an item copies the input it reads into a padded patch
// (normalised, zeros outside the picture), so that its tap loops run without bounds checks
// on data that stays in the second-level cache. The taps are summed by bf16TapRun when the
// layer runs in bfloat16, else by the kernels' tapRun when `ownTaps`; otherwise the patch is
// gathered into rows for sgemm.
//
// `place` (OutputPlace): OverInput writes the output over the input where its rows are as
// long as the input's, in memory of the cache that holds nothing else (the caller hands `in`
// back with TensorCache::replace, which keeps the output).
Tensor runConv(const NetworkKernels& K, bool ownTaps, ThreadPool& pool, TensorCache& cache, const Tensor& in,
               const ConvLayer& L, const InputNorm* norm, Moments& moments,
               OutputPlace place = OutputPlace::Fresh);

// A stride-1 3x3 convolution (zero padding 1) by Winograd F(4x4, 3x3): every 4x4 output
// tile comes from a 6x6 input patch with 36 products instead of 144; the products of a run
// of tiles are 36 matrix products of (tiles x C) by (C x O): on the AMX tiles with both
// sides split in two bfloat16 parts when the layer has ConvLayer::winogradAmx, else the
// kernels' own (tapRun with one tap) when `ownProducts`, else sgemm.
Tensor runWinograd(const NetworkKernels& K, bool ownProducts, ThreadPool& pool, TensorCache& cache,
                   const Tensor& in, const ConvLayer& L, Moments& moments);

// A stride-1 3x3 convolution on the AMX tiles, in strips of up to kAmxStrip pixels of a row.
// `norm`, when given, is applied to the input as it is rounded to bfloat16.
Tensor runAmx(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
              const InputNorm* norm, const ConvLayer& L, PaddedBf16& padded, Moments& moments);

// The 9x9 convolutions on the AMX tiles.
//
// The 3-channel input convolution: its input holds whole numbers 0..255, exact in
// bfloat16, and its weights are split in two bfloat16 parts (hi + lo, within about 2^-16 of
// float). The tiles read each kernel row's 27 inputs (kx, channel) of a pixel straight from
// the padded input row, one pixel (3 values) apart from the next pixel's, and multiply them by
// both parts of the weights: 9 kernel rows of 32 values (the last 5 meet zero weights).
AmxWeights packInputTiles(const ConvLayer& L);
Tensor runInputTiles(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
                     const ConvLayer& L, Moments& moments);

// The 3-channel output convolution, in bfloat16 with float sums: the tiles sum, for every
// input pixel of a row, the products of its 9 rows (ky) of 32 channels with each column tap
// and output channel (kx, o): 27 columns, one tile pair wide; each output pixel then adds up
// the 9 column taps of its neighbours. `norm` is applied to the input as it is read.
AmxWeights packOutputTiles(const ConvLayer& L);
Tensor runOutputTiles(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
                      const ConvLayer& L, const InputNorm* norm, Moments& moments);

// Runs a direct-form convolution (rows computed by `rowsFn`) with `O` output channels.
Tensor runDirect(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
                 const std::vector<float>& w, int O, int k,
                 void (*rowsFn)(const Tensor&, const float*, Tensor&, int, int), const InputNorm* norm,
                 Moments& moments);

} // namespace kanvo::gen
