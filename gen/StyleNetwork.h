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

// Makes every sgemm call run on the thread that calls it (the network's loops are
// parallel themselves) and stops the BLAS library's own idle workers. Called by the
// network; a program calls it early to stop those workers at once.
void runBlasOnCallingThreads();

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

private:
    Isa isa_;
    Precision precision_;
    bool tiles_;
    bool profile_;
    bool ownProducts_ = false; // the matrix products run on our own loops, not the BLAS library's
    std::unique_ptr<float[]> winogradWeights_;
    std::vector<std::unique_ptr<ConvLayer>> layers_;
    std::unique_ptr<ThreadPool> pool_;
};

} // namespace kanvo::gen
