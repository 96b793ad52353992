// SPDX-License-Identifier: GPL-3.0-or-later
#include "Normalisation.h"

#include <algorithm>
#include <cmath>

namespace kanvo::gen {

namespace {
// Turns a layer's gathered moments and its norm's scale and shift into per-channel factors a and
// b, then applies them over the pixels in chunks on the thread pool, either into a separate tensor
// or in place, added into a skip tensor when one is given. kEpsilon is added to each variance
// before the square root.
constexpr double kEpsilon = 1e-3;
} // namespace

// Per-channel factors a, b so that the normalized value is a * x + b.
void normCoefficients(const std::vector<float>& scale, const std::vector<float>& shift, const Moments& m,
                      std::vector<float>& a, std::vector<float>& b) {
    const int O = static_cast<int>(scale.size());
    a.resize(O);
    b.resize(O);
    for (int c = 0; c < O; ++c) {
        // Population variance m2 / n; with no pixels gathered the variance is 0 and a becomes
        // scale / sqrt(0.001).
        const double var = m.n > 0 ? m.m2[c] / m.n : 0.0;
        const double f = scale[c] / std::sqrt(var + kEpsilon);
        a[c] = static_cast<float>(f);
        // b folds the mean in, so a*x + b = f*(x - mean) + shift: scale 1, variance 0.999, mean 5
        // and shift 0 give a = 1 and b = -5.
        b[c] = static_cast<float>(shift[c] - f * m.mean[c]);
    }
}

InputNorm normOf(const std::vector<float>& scale, const std::vector<float>& shift, const Moments& m,
                 bool relu) {
    InputNorm n;
    normCoefficients(scale, shift, m, n.a, n.b);
    n.relu = relu;
    return n;
}

void copyNormalised(const NetworkKernels& K, ThreadPool& pool, const Tensor& x, const InputNorm& n,
                    Tensor& out) {
    const int C = x.c;
    const std::int64_t pixels = static_cast<std::int64_t>(x.h) * x.w;
    // About 65536 floats per task: 512 pixels at C = 128, 21845 at C = 3, and never below one
    // pixel.
    const std::int64_t chunk = std::max<std::int64_t>(1, (1 << 16) / C);
    // Each task owns a disjoint pixel range, so tasks never write the same floats; the count
    // rounds up so a last partial chunk is covered.
    pool.parallelFor((pixels + chunk - 1) / chunk, [&](std::int64_t part, int) {
        const std::int64_t p0 = part * chunk, p1 = std::min(pixels, p0 + chunk);
        K.normCopy(x.data.get() + p0 * C, out.data.get() + p0 * C, p1 - p0, C, n.a.data(), n.b.data(),
                   n.relu);
    });
}

// x = n(x) in place, or with `skip`: skip += n(x) (relu not applied).
void applyNorm(const NetworkKernels& K, ThreadPool& pool, Tensor& x, const InputNorm& n, Tensor* skip) {
    const int C = x.c;
    const std::int64_t pixels = static_cast<std::int64_t>(x.h) * x.w;
    const std::int64_t chunk = std::max<std::int64_t>(1, (1 << 16) / C);
    pool.parallelFor((pixels + chunk - 1) / chunk, [&](std::int64_t part, int) {
        const std::int64_t p0 = part * chunk, p1 = std::min(pixels, p0 + chunk);
        K.normRows(x.data.get() + p0 * C, skip ? skip->data.get() + p0 * C : nullptr, p1 - p0, C, n.a.data(),
                   n.b.data(), n.relu);
    });
}

} // namespace kanvo::gen
