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

// A stand-in for the style network that keeps the picture's brightness but paints a pattern
// over it which any change of the source, however small, turns into another.
PixelBufferRef paint(const PixelBuffer& source) {
    PixelBufferRef out = PixelBuffer::create(source.width(), source.height());
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            for (int c = 1; c < 4; ++c) {
                const float v = source.row(y)[4 * x + c];
                out->row(y)[4 * x + c] = std::uint8_t(
                    std::clamp(v + 24.f * std::sin(0.9f * v + 0.37f * x + 0.61f * y), 0.f, 255.f));
            }
    return out;
}

// The scene made soft: large smooth areas with little texture, as sky, walls or out-of-focus
// backgrounds are.
Scene soften(Scene s, int passes) {
    std::vector<float> next(s.rgb.size());
    for (int p = 0; p < passes; ++p) {
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    float sum = 0;
                    int n = 0;
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 2; ++dx) {
                            const int xx = std::clamp(x + dx, 0, s.width - 1),
                                      yy = std::clamp(y + dy, 0, s.height - 1);
                            sum += s.at(xx, yy, c), ++n;
                        }
                    next[(std::size_t(y) * s.width + x) * 3 + c] = sum / float(n);
                }
        s.rgb.swap(next);
    }
    return s;
}

double brightness(const PixelBuffer& f) {
    double sum = 0;
    for (int y = 0; y < f.height(); ++y)
        for (int x = 0; x < f.width(); ++x)
            for (int c = 1; c < 4; ++c)
                sum += f.row(y)[4 * x + c];
    return sum / (3.0 * f.width() * f.height());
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
                // Most of the frame; the sharp edges of the scene's shapes are where the flow of
                // a frame this small has kinks that read as motion boundaries.
                EXPECT_GT(steady.lastReport().trustedShare, 0.7) << "frame " << t;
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

TEST(SteadyFrames, LowTextureAreasAreTrustedAlongAPan) {
    // Soft shapes with little texture, panned 4 pixels a frame with noise: the flow's own
    // error there is larger than its consistency check allows, yet the warp explains the
    // colours, so every frame is blended.
    const Scene scene = soften(makeScene(240, 96, 3), 6);
    std::mt19937 rng(13);
    SteadyFrames steady;
    double plainError = 0, steadyError = 0;
    PixelBufferRef lastPlain, lastSteady;
    for (int t = 0; t < 10; ++t) {
        const PixelBufferRef source = frameOf(scene, 4 * t, 160, 2.f, rng);
        const PixelBufferRef plain = paint(*source);
        PixelBufferRef out = copyOf(*plain);
        steady.takeSource(*source);
        steady.steady(*out);
        EXPECT_EQ(steady.lastReport().blended, t > 0) << "frame " << t;
        EXPECT_FALSE(steady.lastReport().cut) << "frame " << t;
        if (t > 0) {
            EXPECT_GT(steady.lastReport().trustedShare, 0.8) << "frame " << t;
            plainError += warpingError(*plain, *lastPlain, 4);
            steadyError += warpingError(*out, *lastSteady, 4);
        }
        lastPlain = plain;
        lastSteady = out;
    }
    EXPECT_LT(steadyError, 0.5 * plainError) << "plain " << plainError / 9 << " steady " << steadyError / 9;
}

TEST(SteadyFrames, BrightnessFollowsAFadeWithoutLagging) {
    // A still shot fading to 40 % and back while the style paints it anew every frame: the
    // steady frames keep the plain frames' brightness, and still flicker less.
    const Scene scene = makeScene(160, 96, 5);
    std::mt19937 rng(17);
    SteadyFrames steady;
    double plainError = 0, steadyError = 0, worstLag = 0;
    PixelBufferRef lastPlain, lastSteady;
    for (int t = 0; t < 30; ++t) {
        const float gain =
            1.f -
            0.6f * std::min(1.f, std::abs(float(t - 15)) < 10 ? (10 - std::abs(float(t - 15))) / 10 : 0.f);
        Scene lit = scene;
        for (float& v : lit.rgb)
            v *= gain;
        const PixelBufferRef source = frameOf(lit, 0, 160, 2.f, rng);
        const PixelBufferRef plain = paint(*source);
        PixelBufferRef out = copyOf(*plain);
        steady.takeSource(*source);
        steady.steady(*out);
        worstLag = std::max(worstLag, std::abs(brightness(*out) - brightness(*plain)));
        if (t > 0) {
            EXPECT_TRUE(steady.lastReport().blended) << "frame " << t;
            plainError += warpingError(*plain, *lastPlain, 0);
            steadyError += warpingError(*out, *lastSteady, 0);
        }
        lastPlain = plain;
        lastSteady = out;
    }
    EXPECT_LT(worstLag, 1.5);
    EXPECT_LT(steadyError, 0.6 * plainError) << "plain " << plainError / 29 << " steady " << steadyError / 29;
}

TEST(SteadyFrames, AMovingObjectLeavesNoTrail) {
    // A textured square crossing a still shot 5 pixels a frame. Where it has just been, the
    // background must not keep its strokes: steady strays from plain there no more than
    // elsewhere on the background.
    const Scene background = makeScene(160, 96, 8);
    const Scene object = makeScene(32, 32, 9);
    const auto left = [](int t) { return 10 + 5 * t; };
    std::mt19937 rng(19);
    SteadyFrames steady;
    double near = 0, elsewhere = 0;
    long nearCount = 0, elsewhereCount = 0;
    for (int t = 0; t < 20; ++t) {
        Scene shot = background;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                for (int c = 0; c < 3; ++c)
                    shot.rgb[(std::size_t(y + 40) * shot.width + x + left(t)) * 3 + c] = object.at(x, y, c);
        const PixelBufferRef source = frameOf(shot, 0, 160, 2.f, rng);
        const PixelBufferRef plain = paint(*source);
        PixelBufferRef out = copyOf(*plain);
        steady.takeSource(*source);
        steady.steady(*out);
        if (t < 5) continue;
        for (int y = 40; y < 72; ++y)
            for (int x = 0; x < 160; ++x) {
                if (x >= left(t)) continue; // the object, and the background ahead of it
                const bool justLeft = x >= left(t - 4);
                double d = 0;
                for (int c = 1; c < 4; ++c)
                    d += std::abs(int(out->row(y)[4 * x + c]) - int(plain->row(y)[4 * x + c]));
                if (justLeft)
                    near += d, ++nearCount;
                else if (x < left(0))
                    elsewhere += d, ++elsewhereCount;
            }
    }
    EXPECT_LT(near / double(nearCount), 1.2 * elsewhere / double(elsewhereCount))
        << "just left " << near / double(nearCount) << ", elsewhere " << elsewhere / double(elsewhereCount);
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
