// SPDX-License-Identifier: GPL-3.0-or-later
#include "Bf16Taps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace kanvo::gen;

namespace {

float fromBf16(std::uint16_t v) {
    const std::uint32_t u = static_cast<std::uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

} // namespace

TEST(Bf16Taps, RoundsToNearestEven) {
    if (!cpuHasBf16()) GTEST_SKIP() << "this processor lacks avx512_bf16";
    // 1 + 2^-8 lies halfway between 1 and the next bfloat16 (1 + 2^-7): even wins; just
    // above it rounds up. Forty values cover the vector loop and its tail.
    std::vector<float> in(40);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = i % 2 ? 1.0f + 1.0f / 256 : 1.0f + 1.0f / 256 + 1.0f / 4096;
    std::vector<std::uint16_t> out(in.size());
    toBf16(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(fromBf16(out[i]), i % 2 ? 1.0f : 1.0f + 1.0f / 128) << i;
}

// A run of pixels over a patch of rows, as a convolution reads it: every tap at its own row
// and column offset, pixels `stride` columns apart, each output pixel `outStride` pixels
// apart in a row wider than the output channels. The shapes go around the kernel's blocks
// (64, 32 and 16 output channels; 6, 12 and 24 pixels at a time) with every tail.
TEST(Bf16Taps, MatchesADoubleSumOverTapsOfTheRoundedInputs) {
    if (!cpuHasBf16()) GTEST_SKIP() << "this processor lacks avx512_bf16";
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    for (int T : {1, 2, 4, 9})
        for (int C : {2, 32, 64})
            for (int O : {16, 48, 64, 112})
                for (int pixels : {1, 7, 25})
                    for (int stride : {1, 2}) {
                        const int outStride = 3 - stride, outPad = 16;
                        const int rowPixels = pixels * stride + 2, rows = 3;
                        std::vector<float> patch(static_cast<std::size_t>(rows) * rowPixels * C);
                        std::vector<float> w(static_cast<std::size_t>(T) * C * O);
                        for (float& v : patch)
                            v = normal(rng);
                        for (float& v : w)
                            v = normal(rng);
                        std::vector<std::uint16_t> patch16(patch.size()), w16(w.size());
                        toBf16(patch.data(), patch16.data(), patch.size());
                        toBf16(w.data(), w16.data(), w.size());
                        const auto packed = packBf16Pairs(w.data(), T * C, O);
                        std::vector<std::size_t> offset(T);
                        std::vector<const std::uint16_t*> taps(T);
                        for (int t = 0; t < T; ++t) {
                            offset[t] = (static_cast<std::size_t>(t % rows) * rowPixels + t / rows) * C;
                            taps[t] = patch16.data() + offset[t];
                        }
                        const std::ptrdiff_t outStep = static_cast<std::ptrdiff_t>(outStride) * (O + outPad);
                        std::vector<float> out(static_cast<std::size_t>(pixels) * outStep, -7.0f);
                        bf16TapRun(taps.data(), T, C, static_cast<std::ptrdiff_t>(stride) * C, packed.data(),
                                   O, out.data(), outStep, pixels);

                        double worst = 0;
                        int untouched = 0;
                        for (int p = 0; p < pixels; ++p) {
                            for (int o = 0; o < O; ++o) {
                                double want = 0, scale = 0;
                                for (int t = 0; t < T; ++t)
                                    for (int c = 0; c < C; ++c) {
                                        const std::size_t at =
                                            offset[t] + static_cast<std::size_t>(p) * stride * C + c;
                                        const double v =
                                            static_cast<double>(fromBf16(patch16[at])) *
                                            fromBf16(w16[(static_cast<std::size_t>(t) * C + c) * O + o]);
                                        want += v;
                                        scale += std::fabs(v);
                                    }
                                worst = std::max(worst, std::fabs(out[p * outStep + o] - want) / scale);
                            }
                            // Nothing is written past the output channels or between the pixels.
                            for (std::ptrdiff_t i = O; i < outStep; ++i)
                                untouched += out[p * outStep + i] == -7.0f;
                        }
                        const std::string shape = std::to_string(T) + " taps, " + std::to_string(C) + " -> " +
                                                  std::to_string(O) + ", " + std::to_string(pixels) +
                                                  " pixels, stride " + std::to_string(stride);
                        EXPECT_LT(worst, 1e-5) << shape;
                        EXPECT_EQ(untouched, pixels * (outStep - O)) << shape;
                    }
}

// The split into two bfloat16 parts: the high part is the rounded value, and the two parts
// together come within 2^-16 of the float, in the vector loop and its tail.
TEST(Bf16Taps, SplitsIntoTwoPartsThatSumToTheFloat) {
    if (!cpuHasBf16()) GTEST_SKIP() << "this processor lacks avx512_bf16";
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    std::vector<float> in(37);
    for (float& v : in)
        v = u(rng);
    in[0] = 0.0f;
    std::vector<std::uint16_t> hi(in.size()), lo(in.size());
    splitBf16(in.data(), hi.data(), lo.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(fromBf16(hi[i]), bf16Value(in[i])) << i;
        EXPECT_LE(std::fabs(in[i] - (fromBf16(hi[i]) + fromBf16(lo[i]))), std::fabs(in[i]) / 65536) << i;
    }
}
