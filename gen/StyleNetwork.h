// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ModelArchive.h"
#include "ThreadPool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kanvo::gen {

// An 8-bit RGB picture, rows packed without padding (3 bytes per pixel).
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A float tensor in channels-last order: element (y, x, c) at (y * w + x) * c. Its floats
// may be a part of a larger block that other tensors share.
struct Tensor {
    int h = 0, w = 0, c = 0;
    std::shared_ptr<float[]> data;

    Tensor() = default;
    Tensor(int height, int width, int channels);
    std::size_t size() const { return static_cast<std::size_t>(h) * w * c; }
    float* pixel(int y, int x) { return data.get() + (static_cast<std::size_t>(y) * w + x) * c; }
    const float* pixel(int y, int x) const { return data.get() + (static_cast<std::size_t>(y) * w + x) * c; }
};

// Makes every sgemm call run on the thread that calls it (the network's loops are
// parallel themselves) and stops the BLAS library's own idle workers. Called by the
// network; a program calls it early to stop those workers at once.
void runBlasOnCallingThreads();

// The instruction set of the network's inner loops. Auto: the environment variable
// KANVO_GEN_ISA ("avx512", "avx2" or "plain") if set, else the best this processor has.
enum class Isa { Auto, Avx512, Avx2, Plain };

// How the matrix products of the layers that allow it are computed: in float (the exact
// path), or with bfloat16 inputs and float sums (the fast path: AVX-512 BF16, and the AMX
// tiles where present). Auto: bf16 where the processor has it and the AVX-512 loops run,
// unless the environment variable KANVO_GEN_FP32 is set (and not "0").
enum class Precision { Auto, Fp32, Bf16 };

struct NetworkPath {
    Isa isa = Isa::Auto;
    Precision precision = Precision::Auto;
    // With bfloat16 products: the residual convolutions on the AMX tiles where the processor
    // has them (false, or the environment variable KANVO_GEN_NO_TILES set: the AVX-512 BF16
    // path of a processor without them).
    bool tiles = true;
};

// The feed-forward style network of one model: three down-sampling convolutions, five
// residual blocks, two transposed convolutions and a 9x9 output convolution, each followed
// by instance norm over the whole picture. Weights are rearranged once for sgemm.
class StyleNetwork {
public:
    // Throws GenError when the processor lacks what `path` asks for.
    explicit StyleNetwork(const StyleModel& model, NetworkPath path = {});
    ~StyleNetwork();

    // Number of times stylize() calls `stage`.
    static constexpr int kStages = 12;

    // Stylizes a picture of any size (at least 1x1). `stage` is called after each layer
    // group with a short description.
    RgbImage stylize(const RgbImage& input, const std::function<void(const std::string&)>& stage) const;

    // The instruction set and precision in use (never Auto).
    Isa isa() const { return isa_; }
    Precision precision() const { return precision_; }
    // Whether the residual convolutions run on the AMX tiles.
    bool tiles() const { return tiles_; }
    // The instruction set and precision in use, for benchmarks and the profile.
    std::string pathName() const;

    struct Layer;

private:
    Isa isa_;
    Precision precision_;
    bool tiles_;
    bool ownProducts_ = false; // the matrix products run on our own loops, not the BLAS library's
    std::unique_ptr<float[]> winogradWeights_;
    std::vector<std::unique_ptr<Layer>> layers_;
    std::unique_ptr<ThreadPool> pool_;
};

} // namespace kanvo::gen
