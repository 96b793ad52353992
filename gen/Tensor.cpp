// SPDX-License-Identifier: GPL-3.0-or-later
#include "Tensor.h"

namespace kanvo::gen {

// A fresh float block, not cleared. No huge-page advice: with it the kernel compacts memory
// while the pages are first touched, which on a machine whose memory is fragmented (any
// machine that has run for a while) cost 0.3-0.6 s more system time a 1920x1080 run
// (0.46-0.90 s against 0.19-0.34 s), more than the fewer page faults save.
std::unique_ptr<float[]> newFloats(std::size_t count) {
    return std::make_unique_for_overwrite<float[]>(count);
}

namespace {

// Mirror index for reflect padding (the edge pixel is not repeated).
int mirror(int i, int n) {
    if (n == 1) return 0;
    const int period = 2 * (n - 1);
    i %= period;
    return i < n ? i : period - i;
}

} // namespace

Tensor paddedPictureRows(const RgbImage& picture, int width, int y0, int y1, TensorCache& cache) {
    const int W = picture.width, H = picture.height;
    Tensor x = cache.take(y1 - y0, width, 3);
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* src = picture.pixels.data() + static_cast<std::size_t>(mirror(y, H)) * W * 3;
        float* dst = x.pixel(y - y0, 0);
        for (int xx = 0; xx < width; ++xx) {
            const std::uint8_t* s = src + mirror(xx, W) * 3;
            dst[3 * xx] = s[0];
            dst[3 * xx + 1] = s[1];
            dst[3 * xx + 2] = s[2];
        }
    }
    return x;
}

Tensor::Tensor(int height, int width, int channels)
    : h(height), w(width), c(channels), data(newFloats(static_cast<std::size_t>(height) * width * channels)) {
}

} // namespace kanvo::gen
