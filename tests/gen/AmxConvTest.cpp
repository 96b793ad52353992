// SPDX-License-Identifier: GPL-3.0-or-later
#include "AmxConv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace kanvo::gen;

namespace {

std::uint16_t toBf16(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return static_cast<std::uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

float fromBf16(std::uint16_t v) {
    const std::uint32_t u = static_cast<std::uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

} // namespace

// One row of a 3x3 convolution on the tiles against the same sums in double over the
// bfloat16 values: strips of full 32-pixel blocks and strips whose last block is cut, with
// channel counts that take one and several tiles of channels.
TEST(AmxConv, RowMatchesTheSumsOfItsBf16Values) {
    if (!amxUsable()) GTEST_SKIP() << "this processor lacks amx_bf16 (or the system does not grant it)";
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const struct {
        int C, O, n;
    } cases[] = {{32, 32, 32}, {32, 32, 7}, {64, 128, 45}, {128, 128, 96}, {128, 64, 33}};
    for (const auto& c : cases) {
        std::vector<float> w(static_cast<std::size_t>(c.O) * c.C * 9);
        for (float& v : w)
            v = u(rng);
        const std::vector<std::uint16_t> packed = packAmxWeights(w.data(), c.O, c.C);
        // Three rows of the padded input, each with room for the last block's overreach.
        const int width = (c.n + 31) / 32 * 32 + 2;
        std::vector<std::uint16_t> in(static_cast<std::size_t>(3) * width * c.C);
        for (auto& v : in)
            v = toBf16(u(rng));
        std::vector<float> out(static_cast<std::size_t>(c.n + 1) * c.O, -7.0f);
        amxConvRow(in.data(), static_cast<std::ptrdiff_t>(width) * c.C, c.C, packed.data(), c.O, out.data(),
                   c.n);
        for (int p = 0; p < c.n; ++p)
            for (int o = 0; o < c.O; ++o) {
                double want = 0;
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx)
                        for (int ch = 0; ch < c.C; ++ch)
                            want += static_cast<double>(fromBf16(
                                        in[(static_cast<std::size_t>(ky) * width + p + kx) * c.C + ch])) *
                                    fromBf16(toBf16(
                                        w[((static_cast<std::size_t>(o) * c.C + ch) * 3 + ky) * 3 + kx]));
                ASSERT_NEAR(out[static_cast<std::size_t>(p) * c.O + o], want, 1e-3)
                    << c.C << "->" << c.O << " n " << c.n << " pixel " << p << " channel " << o;
            }
        // Nothing past the strip is written.
        for (int o = 0; o < c.O; ++o)
            EXPECT_EQ(out[static_cast<std::size_t>(c.n) * c.O + o], -7.0f);
    }
}
