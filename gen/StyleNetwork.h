// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ModelArchive.h"
#include "NetworkPath.h"
#include "Tensor.h"
#include "ThreadPool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kanvo::gen {

struct ConvLayer;
struct InputNorm;
struct Moments;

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
    // group with a short description; the banded pass also calls it as its work passes each
    // tenth ("banded pass 30% done").
    RgbImage stylize(const RgbImage& input, const std::function<void(const std::string&)>& stage) const;

    // How a picture of `width` x `height` pixels is run. The banded pass runs the layers over
    // bands of rows in bounded memory, each instance norm's statistics summed over all bands,
    // with the same result as the whole-picture pass; it keeps each layer's whole output in
    // memory when that fits the budget, else in scratch files.
    struct Plan {
        bool banded = false;
        bool keptInMemory = false;
        int rows = 0; // rows of a full-size band
    };
    Plan plan(int width, int height) const;
    // The memory the passes plan with, in bytes.
    std::int64_t memoryBudget() const { return memoryBudget_; }

    // The instruction set and precision in use (never Auto).
    Isa isa() const { return isa_; }
    Precision precision() const { return precision_; }
    // Whether the residual convolutions run on the AMX tiles.
    bool tiles() const { return tiles_; }
    // The instruction set and precision in use, for benchmarks and the profile.
    std::string pathName() const;

private:
    using Stage = std::function<void(const std::string&)>;
    RgbImage stylizeWhole(const RgbImage& input, const Stage& stage) const;
    RgbImage stylizeInBands(const RgbImage& input, const Plan& plan, const Stage& stage) const;
    // The output layer's norm from its statistics, each factor repeated for 16 pixels (48
    // values), as the kernels' outputBytes takes it.
    struct OutputNorm {
        float a[48], b[48];
    };
    OutputNorm outputNorm(const Moments& m) const;
    // Rows of the output layer's raw output mapped to 8-bit RGB, as rows y0... of `out`
    // (their first out.width pixels, and no row past out.height).
    void mapRows(const OutputNorm& n, const Tensor& rows, int y0, RgbImage& out) const;
    // Whether layer `li`'s kernel applies its input's norm as it reads the input: the layers
    // after conv1 that are not residual, and the residual ones on the AMX tiles (they round
    // their input to bfloat16 anyway). The others read their input normalised.
    bool readsNormalised(std::size_t li) const;
    // Runs layer `li` on its input (whole, or a band of it) with the layer's kernel. `norm`,
    // given only where readsNormalised(li), is applied as the input is read. The output's
    // statistics go to `moments` when given. `place`: where the strided and transposed
    // layers put their output (runConv).
    Tensor runLayer(std::size_t li, const Tensor& in, const InputNorm* norm, TensorCache& cache,
                    Moments* moments, OutputPlace place = OutputPlace::Fresh) const;

    Isa isa_;
    Precision precision_;
    bool tiles_;
    bool profile_;
    std::int64_t memoryBudget_;
    bool ownProducts_ = false; // the matrix products run on our own loops, not the BLAS library's
    std::unique_ptr<float[]> winogradWeights_;
    std::vector<std::unique_ptr<ConvLayer>> layers_;
    std::unique_ptr<ThreadPool> pool_;
};

} // namespace kanvo::gen
