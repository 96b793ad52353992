// SPDX-License-Identifier: GPL-3.0-or-later
#include "Bf16Gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace kanvo::gen;

namespace {

// Widens a bfloat16 bit pattern back to float. Its 16 bits are the top half of an IEEE single, so
// shifting left by 16 and copying the bits with memcpy gives the exact value. For example, 0x3F80
// becomes 0x3F800000, which is 1.0f.
float fromBf16(std::uint16_t v) {
    const std::uint32_t u = static_cast<std::uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

} // namespace

TEST(Bf16Gemm, RoundsToNearestEven) {
    // Where the instructions are absent the test is skipped, not failed, so older processors pass
    // without checking anything.
    if (!cpuHasBf16()) GTEST_SKIP() << "this processor lacks avx512_bf16";
    // 1 + 2^-8 lies halfway between 1 and the next bfloat16 (1 + 2^-7): even wins; just
    // above it rounds up. Forty values cover the vector loop and its tail.
    std::vector<float> in(40);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = i % 2 ? 1.0f + 1.0f / 256 : 1.0f + 1.0f / 256 + 1.0f / 4096;
    std::vector<std::uint16_t> out(in.size());
    toBf16(in.data(), out.data(), in.size());
    // Odd indices hold the exact halfway value and must round down to 1.0, the even neighbour.
    // Even indices sit 2^-12 above it and must round up to 1 + 2^-7.
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(fromBf16(out[i]), i % 2 ? 1.0f : 1.0f + 1.0f / 128) << i;
}

// Shapes around the kernel's blocks: 6 rows and 64 columns at a time, with every tail.
TEST(Bf16Gemm, MatchesADoubleProductOfTheRoundedInputs) {
    if (!cpuHasBf16()) GTEST_SKIP() << "this processor lacks avx512_bf16";
    // A fixed seed keeps the random inputs, and so any failure, the same on every run.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    for (int M : {1, 5, 6, 13})
        for (int N : {16, 48, 64, 112, 128})
            for (int K : {2, 36, 128}) {
                // Leading dimensions wider than the data make the kernel honour row strides. A has
                // 4 unused floats after each row, and C has 16 columns per row that must stay
                // untouched.
                const int lda = K + 4, ldc = N + 16;
                std::vector<float> a(static_cast<std::size_t>(M) * lda), b(static_cast<std::size_t>(K) * N);
                for (float& v : a)
                    v = normal(rng);
                for (float& v : b)
                    v = normal(rng);
                std::vector<std::uint16_t> a16(a.size());
                toBf16(a.data(), a16.data(), a.size());
                // B reaches the kernel packed from its float values, so the reference below rounds
                // B to bfloat16 separately to see the same inputs the kernel multiplies.
                const auto packed = packBf16Pairs(b.data(), K, N);
                // Filling C with -7 shows two things: bf16Gemm overwrites C rather than adding to
                // it (the reference has no -7 in it), and the padding columns keep the fill.
                std::vector<float> c(static_cast<std::size_t>(M) * ldc, -7.0f);
                bf16Gemm(M, N, K, a16.data(), lda, packed.data(), c.data(), ldc);
                std::vector<std::uint16_t> b16(b.size());
                toBf16(b.data(), b16.data(), b.size());
                double worst = 0;
                for (int m = 0; m < M; ++m)
                    for (int n = 0; n < N; ++n) {
                        // The reference sums in double. scale is the sum of absolute products, so
                        // the error is measured against the size of what could cancel. The 1e-30
                        // keeps the division finite if every product is zero.
                        double want = 0, scale = 0;
                        for (int k = 0; k < K; ++k) {
                            const double p = static_cast<double>(fromBf16(a16[m * lda + k])) *
                                             fromBf16(b16[static_cast<std::size_t>(k) * N + n]);
                            want += p;
                            scale += std::fabs(p);
                        }
                        worst = std::max(worst, std::fabs(c[m * ldc + n] - want) / (scale + 1e-30));
                    }
                // Both sides multiply the same already-rounded inputs, so the bound measures only
                // how the kernel sums, not the bfloat16 rounding of A and B.
                EXPECT_LT(worst, 1e-5) << M << "x" << N << "x" << K;
                // Columns past N are left alone.
                for (int m = 0; m < M; ++m)
                    EXPECT_EQ(c[m * ldc + N], -7.0f) << M << "x" << N << "x" << K;
            }
}
