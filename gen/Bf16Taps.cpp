// SPDX-License-Identifier: GPL-3.0-or-later
#include "Bf16Taps.h"

#include "NetworkKernels.h"

#include <cstring>

#include <immintrin.h>

// The functions marked with this use the AVX-512 bfloat16 instructions; they may run only after
// cpuHasBf16() has returned true.
#define KANVO_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

namespace kanvo::gen {

namespace {

// `R` neighbouring output pixels by `NV` vectors of output channels, every tap's pairs of
// channels broadcast against the packed weights.
template <int R, int NV>
KANVO_BF16 inline void tapBlock(const std::uint16_t* const* taps, int T, int C, std::ptrdiff_t inStep,
                                const std::uint16_t* w, int O, float* out, std::ptrdiff_t outStep) {
    // R pixels by NV vectors of 16 output channels. With R * NV = 24 accumulators and at most four
    // weight vectors, they fit in the 32 vector registers.
    __m512 acc[R][NV];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v)
            acc[r][v] = _mm512_setzero_ps();
    const int pairs = C / 2;
    for (int t = 0; t < T; ++t) {
        const std::uint16_t* src = taps[t];
        // Tap t's pair rows start at row t * C / 2 of the layout from packBf16Pairs, with each row
        // holding O pairs. O is the whole width even when w has been moved to a column block.
        const std::uint16_t* wt = w + static_cast<std::size_t>(t) * pairs * O * 2;
        for (int kp = 0; kp < pairs; ++kp) {
            __m512bh bv[NV];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v)
                bv[v] = (__m512bh)_mm512_loadu_si512(wt + static_cast<std::size_t>(kp) * O * 2 + v * 32);
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                std::int32_t pair;
                // Channels 2kp and 2kp + 1 are read as one 32-bit value, the even channel in the
                // low half as packed, and then broadcast. The dot product adds both of its
                // products to each output channel's sum.
                std::memcpy(&pair, src + r * inStep + 2 * kp, sizeof pair);
                const __m512bh a = (__m512bh)_mm512_set1_epi32(pair);
#pragma GCC unroll 4
                for (int v = 0; v < NV; ++v)
                    acc[r][v] = _mm512_dpbf16_ps(acc[r][v], a, bv[v]);
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v)
            _mm512_storeu_ps(out + r * outStep + v * 16, acc[r][v]);
}

template <int NV>
KANVO_BF16 void tapColumns(const std::uint16_t* const* taps, int T, int C, std::ptrdiff_t inStep,
                           const std::uint16_t* w, int O, float* out, std::ptrdiff_t outStep, int pixels) {
    // NV = 4, 2 and 1 give 6, 12 and 24 pixels. For example, 50 pixels with NV = 4 make eight
    // blocks of 6 pixels, then two single pixels.
    constexpr int R = 24 / NV;
    const std::uint16_t* moved[kMaxTaps];
    int x = 0;
    for (; x + R <= pixels; x += R) {
        for (int t = 0; t < T; ++t)
            moved[t] = taps[t] + x * inStep;
        tapBlock<R, NV>(moved, T, C, inStep, w, O, out + x * outStep, outStep);
    }
    for (; x < pixels; ++x) {
        for (int t = 0; t < T; ++t)
            moved[t] = taps[t] + x * inStep;
        tapBlock<1, NV>(moved, T, C, inStep, w, O, out + x * outStep, outStep);
    }
}

} // namespace

bool cpuHasBf16() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

KANVO_BF16 void toBf16(const float* in, std::uint16_t* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // The second source fills the low lanes, so in[i..i+15] lands in out[i..i+15], rounded to
        // nearest even.
        const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(in + i + 16), _mm512_loadu_ps(in + i));
        _mm512_storeu_si512(out + i, (__m512i)v);
    }
    for (; i < n; ++i)
        out[i] = bf16Bits(in[i]);
}

namespace {

// relu(a x + b) (or a x + b) of the channels [c, c + 16) of a pixel, `mask` of them.
KANVO_BF16 inline __m512 normed(const float* in, const float* a, const float* b, int c, __mmask16 mask,
                                bool relu) {
    // The masked loads read nothing past channel C and give zeros in the lanes beyond it.
    __m512 v = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + c), _mm512_maskz_loadu_ps(mask, in + c),
                               _mm512_maskz_loadu_ps(mask, b + c));
    return relu ? _mm512_maskz_max_ps(0xffff, v, _mm512_setzero_ps()) : v;
}

// Stores x's two bfloat16 parts, hi = bf16(x) and lo = bf16(x - hi), `mask` of the 16.
KANVO_BF16 inline void storeSplit(__m512 x, std::uint16_t* hi, std::uint16_t* lo, __mmask16 mask) {
    // back is hi widened to a float by shifting its bits into the upper half. For x = 1 + 2^-10,
    // hi = 1 and lo = 2^-10 exactly.
    const __m256bh h = _mm512_cvtneps_pbh(x);
    const __m512 back = _mm512_castsi512_ps(
        _mm512_maskz_slli_epi32(0xffff, _mm512_maskz_cvtepu16_epi32(0xffff, (__m256i)h), 16));
    _mm256_mask_storeu_epi16(hi, mask, (__m256i)h);
    _mm256_mask_storeu_epi16(lo, mask, (__m256i)_mm512_cvtneps_pbh(_mm512_sub_ps(x, back)));
}

KANVO_BF16 inline __mmask16 channelMask(int c, int C) {
    // For example, C = 24 and c = 16 give eight channels, so the mask is 0xff.
    return C - c >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (C - c)) - 1);
}

} // namespace

KANVO_BF16 void normToBf16(const float* in, std::uint16_t* out, std::size_t pixels, int C, const float* a,
                           const float* b, bool relu) {
    for (std::size_t p = 0; p < pixels; ++p, in += C, out += C)
        for (int c = 0; c < C; c += 16) {
            const __mmask16 mask = channelMask(c, C);
            _mm256_mask_storeu_epi16(out + c, mask,
                                     (__m256i)_mm512_cvtneps_pbh(normed(in, a, b, c, mask, relu)));
        }
}

KANVO_BF16 void normSplitBf16(const float* in, std::uint16_t* hi, std::uint16_t* lo, std::size_t pixels,
                              int C, const float* a, const float* b, bool relu) {
    for (std::size_t p = 0; p < pixels; ++p, in += C, hi += C, lo += C)
        for (int c = 0; c < C; c += 16) {
            const __mmask16 mask = channelMask(c, C);
            storeSplit(normed(in, a, b, c, mask, relu), hi + c, lo + c, mask);
        }
}

KANVO_BF16 void splitBf16(const float* in, std::uint16_t* hi, std::uint16_t* lo, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        storeSplit(_mm512_loadu_ps(in + i), hi + i, lo + i, 0xffff);
    for (; i < n; ++i) {
        hi[i] = bf16Bits(in[i]);
        // lo is taken against the rounded value of hi, as in storeSplit.
        lo[i] = bf16Bits(in[i] - bf16Value(in[i]));
    }
}

float bf16Value(float x) {
    // A bfloat16 is the upper 16 bits of a float, so shifting the bits back gives its value.
    const std::uint32_t u = std::uint32_t{bf16Bits(x)} << 16;
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

std::vector<std::uint16_t> packBf16Pairs(const float* b, int K, int N) {
    // Rows are paired; with an odd K, the last pair's odd slot keeps the vector's zero.
    const int pairs = (K + 1) / 2;
    std::vector<std::uint16_t> out(static_cast<std::size_t>(pairs) * N * 2);
    for (int k = 0; k < K; ++k)
        for (int n = 0; n < N; ++n)
            out[(static_cast<std::size_t>(k / 2) * N + n) * 2 + k % 2] =
                bf16Bits(b[static_cast<std::size_t>(k) * N + n]);
    return out;
}

void bf16TapRun(const std::uint16_t* const* taps, int T, int C, std::ptrdiff_t inStep, const std::uint16_t* w,
                int O, float* out, std::ptrdiff_t outStep, int pixels) {
    int o = 0;
    // Output channels are taken 64, then 32, then 16 at a time, so O = 112 runs as 64 + 32 + 16. w
    // + o * 2 moves to output o's pair within every pair row.
    for (; o + 64 <= O; o += 64)
        tapColumns<4>(taps, T, C, inStep, w + o * 2, O, out + o, outStep, pixels);
    for (; o + 32 <= O; o += 32)
        tapColumns<2>(taps, T, C, inStep, w + o * 2, O, out + o, outStep, pixels);
    for (; o + 16 <= O; o += 16)
        tapColumns<1>(taps, T, C, inStep, w + o * 2, O, out + o, outStep, pixels);
}

} // namespace kanvo::gen
