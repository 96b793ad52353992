// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Instance normalisation: per-channel statistics gathered block by block as a layer's output
// is made, and the factors that normalise it where it is read.

#include "NetworkKernels.h"
#include "Tensor.h"
#include "ThreadPool.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace kanvo::gen {

// Per-channel mean and sum of squared deviations, merged block by block (Chan et al.),
// so the statistics of the whole picture come out of the tiles without a second pass.
struct Moments {
    double n = 0;
    std::vector<double> mean, m2;
    // Set by a caller that gathers the statistics itself: the layer passes skip them.
    bool unwanted = false;
    // The output rows whose statistics the layer passes gather (a band's own rows).
    int rowsFrom = 0, rowsTo = std::numeric_limits<int>::max();
    bool wants(int y) const { return !unwanted && y >= rowsFrom && y < rowsTo; }

    explicit Moments(int channels = 0) : mean(channels, 0.0), m2(channels, 0.0) {}

    void merge(const Moments& o) {
        if (o.n == 0) return;
        if (n == 0) {
            *this = o;
            return;
        }
        const double total = n + o.n;
        for (std::size_t c = 0; c < mean.size(); ++c) {
            const double delta = o.mean[c] - mean[c];
            mean[c] += delta * o.n / total;
            m2[c] += o.m2[c] + delta * delta * n * o.n / total;
        }
        n = total;
    }

    // Adds `pixels` rows of `channels` floats each.
    void addBlock(const NetworkKernels& K, const float* block, std::int64_t pixels, int channels) {
        Moments b(channels);
        b.n = static_cast<double>(pixels);
        K.blockMoments(block, pixels, channels, b.mean.data(), b.m2.data());
        merge(b);
    }
};

// The instance norm of a layer's raw output, applied where the output is read: value
// a[c] * x + b[c] for channel c, then relu when asked.
struct InputNorm {
    std::vector<float> a, b;
    bool relu = false;
};

// Per-channel factors a, b so that the normalized value is a * x + b.
void normCoefficients(const std::vector<float>& scale, const std::vector<float>& shift, const Moments& m,
                      std::vector<float>& a, std::vector<float>& b);

InputNorm normOf(const std::vector<float>& scale, const std::vector<float>& shift, const Moments& m,
                 bool relu);

// out = n(x) (`out` of x's size).
void copyNormalised(const NetworkKernels& K, ThreadPool& pool, const Tensor& x, const InputNorm& n,
                    Tensor& out);

// x = n(x) in place, or with `skip`: skip += n(x) (relu not applied).
void applyNorm(const NetworkKernels& K, ThreadPool& pool, Tensor& x, const InputNorm& n, Tensor* skip);

} // namespace kanvo::gen
