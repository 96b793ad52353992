// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pictures and float tensors of a forward pass, and where their memory comes from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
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

// A fresh float block, not cleared.
std::unique_ptr<float[]> newFloats(std::size_t count);

inline int ceilDiv(int a, int b) {
    return (a + b - 1) / b;
}

// Where a layer puts its output: a fresh tensor of the cache; one placed so that the next
// layer can write its output of twice the size over it; or over the layer's input.
enum class OutputPlace { Fresh, RoomToDouble, OverInput };

// Hands out the tensors of one pass as parts of a few large blocks. Fresh memory costs a
// page fault per page on first write, as much as the arithmetic on the large tensors, so
// the blocks are written once and serve every later tensor: a tensor goes into the free
// range that fits it most closely (the network's sizes come back, and each residual tensor
// is a quarter of the full-size one, so a pass needs blocks for the input, the full-size
// and the half-size tensors only). A block that is wholly free and too small for a new
// tensor is released before a fresh block is made, which bounds the peak memory.
class TensorCache {
public:
    Tensor take(int h, int w, int c) {
        const std::size_t n = static_cast<std::size_t>(h) * w * c;
        Block* best = nullptr;
        std::size_t bestAt = 0, bestGap = 0;
        for (Block& b : blocks_) {
            // The gaps between the used ranges (kept sorted), and after the last one.
            std::size_t at = 0;
            auto consider = [&](std::size_t end) {
                if (end - at >= n && (!best || end - at < bestGap)) {
                    best = &b;
                    bestAt = at;
                    bestGap = end - at;
                }
            };
            for (const auto& [begin, size] : b.used) {
                consider(begin);
                at = begin + size;
            }
            consider(b.size);
        }
        if (!best) {
            std::erase_if(blocks_, [](const Block& b) { return b.used.empty(); });
            blocks_.push_back({std::shared_ptr<float[]>(newFloats(n)), n, {}});
            best = &blocks_.back();
            bestAt = 0;
        }
        return claimed(*best, bestAt, h, w, c);
    }

    // Frees the range `t` lies in (`t` may be a part of a tensor the cache handed out).
    void give(Tensor&& t) {
        std::size_t at = 0;
        if (Block* b = blockOf(t.data.get(), at))
            std::erase_if(b->used, [&](const auto& r) { return r.first <= at && at < r.first + r.second; });
        t = Tensor();
    }

    // Replaces `x` by `y`, keeping the memory of the old `x`; `y` may lie where `x` did (a
    // layer that wrote its output over its input).
    void replace(Tensor& x, Tensor&& y) {
        Tensor old = std::move(x);
        x = std::move(y);
        give(std::move(old));
        claim(x);
    }

    // A tensor for an output that the next layer writes over at twice its size: in the first
    // or the second half of the first 2 h w c floats of a block whose first half, or second,
    // is free; elsewhere (take()) when no block has such room.
    Tensor takeWithRoomToDouble(int h, int w, int c) {
        const std::size_t n = static_cast<std::size_t>(h) * w * c;
        for (Block& b : blocks_) {
            if (b.size < 2 * n) continue;
            for (std::size_t at : {std::size_t{0}, n})
                if (isFree(b, at, n, nullptr)) return claimed(b, at, h, w, c);
        }
        return take(h, w, c);
    }

    // Where `floats` floats can be written over `t`: a range of t's block that begins or ends
    // with t and holds nothing else; null when there is none (or `floats` is below t's size:
    // then t's own start).
    float* roomOver(const Tensor& t, std::size_t floats) {
        std::size_t at = 0;
        Block* b = blockOf(t.data.get(), at);
        if (!b) return nullptr;
        const std::size_t n = t.size();
        if (floats <= n) return t.data.get();
        for (std::size_t start : {at, at + n >= floats ? at + n - floats : b->size})
            if (start + floats <= b->size && isFree(*b, start, floats, &t)) return b->floats.get() + start;
        return nullptr;
    }

private:
    struct Block {
        std::shared_ptr<float[]> floats;
        std::size_t size;
        std::vector<std::pair<std::size_t, std::size_t>> used; // (offset, floats), sorted
    };

    Block* blockOf(const float* p, std::size_t& at) {
        for (Block& b : blocks_)
            if (p >= b.floats.get() && p < b.floats.get() + b.size) {
                at = static_cast<std::size_t>(p - b.floats.get());
                return &b;
            }
        return nullptr;
    }
    // Whether [at, at + n) of `b` meets no used range but `except`'s.
    static bool isFree(const Block& b, std::size_t at, std::size_t n, const Tensor* except) {
        for (const auto& [begin, size] : b.used) {
            if (except && b.floats.get() + begin == except->data.get()) continue;
            if (begin < at + n && at < begin + size) return false;
        }
        return true;
    }
    Tensor claimed(Block& b, std::size_t at, int h, int w, int c) {
        b.used.emplace_back(at, static_cast<std::size_t>(h) * w * c);
        std::sort(b.used.begin(), b.used.end());
        Tensor t;
        t.h = h;
        t.w = w;
        t.c = c;
        t.data = std::shared_ptr<float[]>(b.floats, b.floats.get() + at);
        return t;
    }
    // Marks `t` used when it lies in a block where it meets no used range (a tensor written
    // where a given-back one was); a part of a used range stays as it is.
    void claim(const Tensor& t) {
        std::size_t at = 0;
        Block* b = blockOf(t.data.get(), at);
        if (!b || !isFree(*b, at, t.size(), nullptr)) return;
        b->used.emplace_back(at, t.size());
        std::sort(b->used.begin(), b->used.end());
    }

    std::vector<Block> blocks_;
};

// Rows [y0, y1) of `picture` widened to `width` columns and continued downwards by
// reflection (the edge pixel is not repeated), as floats 0..255, in a tensor of `cache`.
Tensor paddedPictureRows(const RgbImage& picture, int width, int y0, int y1, TensorCache& cache);

} // namespace kanvo::gen
