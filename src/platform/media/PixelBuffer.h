// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A frame held in memory as packed 32-bit pixels in the byte order alpha, red, green, blue
// (four bytes per pixel, rows padded to a 64-byte stride, and the memory padded after the last row). Frames
// travel as shared references (PixelBufferRef), so a decoded frame can be changed in place by the one holding
// it and then handed on to the encoder. Header-only: users that never touch FFmpeg (picture conversions)
// include it without pulling in the media library.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kanvo {

class PixelBuffer {
public:
    // The only layout used for frames: bytes A, R, G, B.
    static constexpr std::uint32_t k32ARGBPixelFormat = 32;
    static constexpr std::size_t kRowAlignment = 64;
    static constexpr std::size_t kTailPadding = 64;

    // Makes a buffer of the given size, every pixel opaque black; nullptr when the size is
    // not positive or too large to address.
    static std::shared_ptr<PixelBuffer> create(int width, int height) {
        if (width <= 0 || height <= 0 || width > (1 << 14) || height > (1 << 14)) return nullptr;
        const std::size_t row =
            (static_cast<std::size_t>(width) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
        // The tail padding takes the few bytes that vectorised converters write or read past
        // the last pixel of the last row.
        auto* mem = static_cast<std::uint8_t*>(
            std::aligned_alloc(kRowAlignment, row * static_cast<std::size_t>(height) + kTailPadding));
        if (!mem) return nullptr;
        std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(width, height, row, mem));
        for (int y = 0; y < height; ++y) {
            std::uint8_t* p = mem + row * static_cast<std::size_t>(y);
            std::memset(p, 0, row);
            for (int x = 0; x < width; ++x)
                p[4 * x] = 0xff;
        }
        return buffer;
    }

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    std::uint32_t pixelFormatType() const { return k32ARGBPixelFormat; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::size_t dataSize() const { return bytesPerRow_ * static_cast<std::size_t>(height_); }
    std::uint8_t* baseAddress() { return data_.get(); }
    const std::uint8_t* baseAddress() const { return data_.get(); }
    std::uint8_t* row(int y) { return data_.get() + bytesPerRow_ * static_cast<std::size_t>(y); }
    const std::uint8_t* row(int y) const { return data_.get() + bytesPerRow_ * static_cast<std::size_t>(y); }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    PixelBuffer(int w, int h, std::size_t row, std::uint8_t* mem)
        : width_(w), height_(h), bytesPerRow_(row), data_(mem) {}

    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::unique_ptr<std::uint8_t, Free> data_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

} // namespace kanvo
