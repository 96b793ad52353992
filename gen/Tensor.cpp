// SPDX-License-Identifier: GPL-3.0-or-later
#include "Tensor.h"

#include <sys/mman.h>

namespace kanvo::gen {

// A fresh float block whose whole 2 MB pages are backed by transparent huge pages: one
// page fault instead of 512 when they are first written, and a far quicker release when
// the process ends. (The heap keeps freed blocks for reuse, so advice given once holds.)
std::unique_ptr<float[]> newFloats(std::size_t count) {
    auto block = std::make_unique_for_overwrite<float[]>(count);
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block.get());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + count * sizeof(float)) & ~(kHugePage - 1);
    // Only advice: without huge pages the block works just the same.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    return block;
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
