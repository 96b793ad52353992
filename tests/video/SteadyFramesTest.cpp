// SPDX-License-Identifier: GPL-3.0-or-later
#include "SteadyFrames.h"
#include "SameFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace kanvo;

namespace {

// A scene with edges and texture for the flow to hold on to: overlapping soft blobs and
// sharp rectangles of many colours, the same for the same seed. Pixels as R, G, B.
struct Scene {
    int width = 0, height = 0;
    std::vector<float> rgb;
    float at(int x, int y, int c) const { return rgb[(std::size_t(y) * width + x) * 3 + c]; }
};

Scene makeScene(int width, int height, unsigned seed) {
    Scene s{width, height, std::vector<float>(std::size_t(width) * height * 3, 0.f)};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    for (int i = 0; i < 60; ++i) {
        const float cx = unit(rng) * width, cy = unit(rng) * height, r = 4 + unit(rng) * width / 6;
        const float colour[3] = {unit(rng) * 255, unit(rng) * 255, unit(rng) * 255};
        const bool box = i % 2 == 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const float dx = std::abs(x - cx), dy = std::abs(y - cy);
                const bool inside = box ? dx < r && dy < r / 2 : dx * dx + dy * dy < r * r;
                if (!inside) continue;
                for (int c = 0; c < 3; ++c)
                    s.rgb[(std::size_t(y) * width + x) * 3 + c] = colour[c];
            }
    }
    return s;
}

// The window of the scene starting at column `left`, plus sensor noise.
PixelBufferRef frameOf(const Scene& scene, int left, int width, float noise, std::mt19937& rng) {
    PixelBufferRef frame = PixelBuffer::create(width, scene.height);
    std::normal_distribution<float> grain(0.f, noise);
    for (int y = 0; y < scene.height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame->row(y) + 4 * x;
            for (int c = 0; c < 3; ++c)
                p[1 + c] = std::uint8_t(std::clamp(scene.at(left + x, y, c) + grain(rng), 0.f, 255.f) + 0.5f);
        }
    return frame;
}

// A stand-in for the style network that turns the smallest change into a large one.
PixelBufferRef stylize(const PixelBuffer& source) {
    PixelBufferRef out = PixelBuffer::create(source.width(), source.height());
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            for (int c = 1; c < 4; ++c)
                out->row(y)[4 * x + c] = std::uint8_t(source.row(y)[4 * x + c] * 7);
    return out;
}

PixelBufferRef copyOf(const PixelBuffer& frame) {
    PixelBufferRef copy = PixelBuffer::create(frame.width(), frame.height());
    std::memcpy(copy->baseAddress(), frame.baseAddress(), frame.dataSize());
    return copy;
}

// Mean difference (grey levels) between frame t and frame t-1 moved by the scene's motion,
// over the pixels both show, away from the borders.
double warpingError(const PixelBuffer& now, const PixelBuffer& before, int shift) {
    double sum = 0;
    long n = 0;
    for (int y = 4; y < now.height() - 4; ++y)
        for (int x = 4; x < now.width() - 4 - shift; ++x)
            for (int c = 1; c < 4; ++c, ++n)
                sum += std::abs(int(now.row(y)[4 * x + c]) - int(before.row(y)[4 * (x + shift) + c]));
    return sum / double(n);
}

TEST(SteadyFrames, NoisyFramesFlickerLessWhetherStillOrPanned) {
    const Scene scene = makeScene(200, 96, 7);
    for (const int shift : {0, 3}) {
        SCOPED_TRACE(shift ? "panned" : "still");
        std::mt19937 rng(11);
        SteadyFrames steady;
        double plainError = 0, steadyError = 0;
        PixelBufferRef lastPlain, lastSteady;
        for (int t = 0; t < 8; ++t) {
            const PixelBufferRef source = frameOf(scene, shift * t, 128, 3.f, rng);
            const PixelBufferRef plain = stylize(*source);
            PixelBufferRef out = copyOf(*plain);
            steady.takeSource(*source);
            steady.steady(*out);
            EXPECT_EQ(steady.lastReport().blended, t > 0) << "frame " << t;
            if (t > 0) {
                EXPECT_GT(steady.lastReport().trustedShare, 0.8) << "frame " << t;
                plainError += warpingError(*plain, *lastPlain, shift);
                steadyError += warpingError(*out, *lastSteady, shift);
            }
            lastPlain = plain;
            lastSteady = out;
        }
        EXPECT_LT(steadyError, 0.5 * plainError)
            << "plain " << plainError / 7 << " steady " << steadyError / 7;
    }
}

TEST(SteadyFrames, FramesWithoutAPastStandAlone) {
    const Scene first = makeScene(160, 96, 1);
    const Scene second = makeScene(160, 96, 2);
    enum class Before { nothing, reset, cut };
    for (const Before before : {Before::nothing, Before::reset, Before::cut}) {
        SCOPED_TRACE(int(before));
        std::mt19937 rng(5);
        SteadyFrames steady;
        if (before != Before::nothing) {
            for (int t = 0; t < 3; ++t) {
                const PixelBufferRef source = frameOf(first, 2 * t, 128, 2.f, rng);
                PixelBufferRef out = stylize(*source);
                steady.takeSource(*source);
                steady.steady(*out);
            }
            ASSERT_TRUE(steady.lastReport().blended);
        }
        if (before == Before::reset) steady.reset();
        // The next frame: the same shot after a reset, a new shot after the cut.
        const PixelBufferRef source = frameOf(before == Before::cut ? second : first, 6, 128, 2.f, rng);
        const PixelBufferRef plain = stylize(*source);
        PixelBufferRef out = copyOf(*plain);
        steady.takeSource(*source);
        steady.steady(*out);
        EXPECT_FALSE(steady.lastReport().blended);
        EXPECT_EQ(steady.lastReport().cut, before == Before::cut);
        EXPECT_TRUE(test::sameFrames(*out, *plain)) << "no trace of the frames before";

        // The chain goes on from there.
        const PixelBufferRef next = frameOf(before == Before::cut ? second : first, 8, 128, 2.f, rng);
        PixelBufferRef nextOut = stylize(*next);
        steady.takeSource(*next);
        steady.steady(*nextOut);
        EXPECT_TRUE(steady.lastReport().blended);
    }
}

} // namespace
