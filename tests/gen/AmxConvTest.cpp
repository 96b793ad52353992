// SPDX-License-Identifier: GPL-3.0-or-later
#include "AmxConv.h"
#include "Convolution.h"
#include "ModelWriter.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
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

// Runs of output pixels on the tiles against the same sums in double over the bfloat16
// values, as the convolutions call them: nine taps of a 3x3 convolution over three rows,
// and the four taps of a transposed convolution's sub-grid with inputs two pixels apart and
// outputs written to every other pixel; runs of full 32-pixel blocks and runs whose last
// block is cut; one and several tiles of channels.
TEST(AmxConv, TapRunMatchesTheSumsOfItsBf16Values) {
    if (!amxUsable()) GTEST_SKIP() << "this processor lacks amx_bf16 (or the system does not grant it)";
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const struct {
        int T, C, O, n, inPixels, outPixels; // inPixels, outPixels: pixels from one run pixel to the next
    } cases[] = {{9, 32, 32, 32, 1, 1},   {9, 32, 32, 7, 1, 1},   {9, 64, 128, 45, 1, 1},
                 {9, 128, 128, 96, 1, 1}, {4, 128, 64, 33, 2, 2}, {1, 64, 32, 70, 2, 2}};
    for (const auto& c : cases) {
        std::vector<float> w(static_cast<std::size_t>(c.T) * c.C * c.O);
        for (float& v : w)
            v = u(rng);
        const AmxWeights packed = packAmxTaps(w.data(), c.T, c.C, c.O);
        // Each tap reads its own rows; every run has room for the last block's overreach.
        const std::size_t rowFloats = static_cast<std::size_t>((c.n + 31) / 32 * 32) * c.inPixels * c.C;
        std::vector<std::uint16_t> in(c.T * rowFloats);
        for (auto& v : in)
            v = toBf16(u(rng));
        const std::uint16_t* taps[9];
        for (int t = 0; t < c.T; ++t)
            taps[t] = in.data() + t * rowFloats;
        const std::ptrdiff_t outStep = static_cast<std::ptrdiff_t>(c.outPixels) * c.O;
        std::vector<float> out(static_cast<std::size_t>(c.n) * outStep + c.O, -7.0f);
        amxTapRun(taps, c.T, c.C, static_cast<std::ptrdiff_t>(c.inPixels) * c.C, packed.data(), c.O,
                  out.data(), outStep, c.n);
        for (int p = 0; p < c.n; ++p)
            for (int o = 0; o < c.O; ++o) {
                double want = 0;
                for (int t = 0; t < c.T; ++t)
                    for (int ch = 0; ch < c.C; ++ch)
                        want += static_cast<double>(fromBf16(taps[t][p * c.inPixels * c.C + ch])) *
                                fromBf16(toBf16(w[(static_cast<std::size_t>(t) * c.C + ch) * c.O + o]));
                ASSERT_NEAR(out[p * outStep + o], want, 1e-3)
                    << c.T << " taps " << c.C << "->" << c.O << " n " << c.n << " pixel " << p << " channel "
                    << o;
            }
        // Nothing but the run's outputs is written.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const bool written =
                i < static_cast<std::size_t>(c.n) * outStep && i % outStep < std::size_t(c.O);
            if (!written) {
                ASSERT_EQ(out[i], -7.0f) << c.T << " taps, value " << i;
            }
        }
    }
}

// What the tiles read starts on a 64-byte boundary, and so does every row of the padded
// input copy: a tile row that straddles two cache lines costs two loads. The copy's memory
// comes from the pass's tensors, which the heap places on 16-byte boundaries only.
TEST(AmxConv, WhatTheTilesReadStartsOnCacheLines) {
    auto onLine = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kTileAlign == 0; };
    const std::vector<float> weights(9 * 32 * 64, 0.5f);
    EXPECT_TRUE(onLine(packAmxTaps(weights.data(), 9, 32, 64).data()));
    EXPECT_TRUE(onLine(newTileBuffer(100).get()));
    ThreadPool pool;
    for (auto [w, h, c] : {std::tuple{5, 3, 32}, std::tuple{37, 4, 128}}) {
        // The input and the copy placed in one block 16 bytes past a cache line (the input's
        // size keeps the copy there), as the heap may place them.
        TensorCache cache;
        Tensor block = cache.take(1, 1 << 16, 1);
        const auto base = reinterpret_cast<std::uintptr_t>(block.data.get());
        cache.give(std::move(block));
        const int skip = static_cast<int>(((16 + kTileAlign - base % kTileAlign) % kTileAlign + kTileAlign) /
                                          sizeof(float));
        const Tensor first = cache.take(1, skip, 1);
        Tensor in = cache.take(h, w, c);
        for (std::size_t i = 0; i < in.size(); ++i)
            in.data[i] = 1.0f;
        PaddedBf16 padded(cache);
        padded.fill(in, nullptr, pool);
        for (int r = 0; r < h + 2; ++r)
            ASSERT_TRUE(onLine(padded.data() + r * padded.rowStep())) << w << "x" << h << " row " << r;
        // The copy is the input in bfloat16 (1.0 is 0x3f80) inside a border of zeros.
        EXPECT_EQ(padded.data()[0], 0);
        EXPECT_EQ(padded.data()[padded.rowStep() + c], 0x3f80);
        EXPECT_EQ(padded.data()[padded.rowStep() + c * w], 0x3f80);
        EXPECT_EQ(padded.data()[padded.rowStep() + c * (w + 1)], 0);
        // Normalised as it is copied: 0.5 * 1 + 0.25 is 0x3f40; the border stays zero.
        const InputNorm norm{std::vector<float>(c, 0.5f), std::vector<float>(c, 0.25f), true};
        padded.fill(in, &norm, pool);
        EXPECT_EQ(padded.data()[padded.rowStep() + c], 0x3f40);
        EXPECT_EQ(padded.data()[padded.rowStep() + c * w], 0x3f40);
        EXPECT_EQ(padded.data()[padded.rowStep()], 0);
    }
}

// The 9x9 layers on the tiles against their float direct forms on the same input: the input
// convolution on whole-number pixels, the output one on a normalised input; sizes with the
// picture's edges inside a 9x9 window and rows cut into several runs. The input layer's split
// weights keep it within a few parts in 10^5 of the output's scale, the output layer's
// bfloat16 values within a few parts in 10^3.
TEST(AmxConv, NineByNineLayersMatchTheirFloatForms) {
    if (!amxUsable()) GTEST_SKIP() << "this processor lacks amx_bf16 (or the system does not grant it)";
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const NetworkKernels& K = networkKernels(bestIsa());
    ThreadPool pool;
    for (auto [w, h] : {std::pair{5, 3}, std::pair{40, 12}, std::pair{530, 6}}) {
        for (const bool input : {true, false}) {
            ConvLayer L;
            L.k = 9;
            L.cin = input ? 3 : kOutIn;
            L.cout = input ? kInOut : 3;
            std::vector<float> weights(static_cast<std::size_t>(81) * L.cin * L.cout);
            for (float& v : weights)
                v = 0.05f * u(rng);
            if (input) {
                L.plans.emplace_back();
                L.plans.front().w = weights;
                L.amx = packInputTiles(L);
            } else {
                L.direct = weights;
                L.amx = packOutputTiles(L);
            }
            Tensor in(h, w, L.cin);
            for (std::size_t i = 0; i < in.size(); ++i)
                in.data[i] = input ? std::floor(128.0f + 127.0f * u(rng)) : u(rng);
            InputNorm norm;
            for (int c = 0; c < L.cin; ++c) {
                norm.a.push_back(1.0f + 0.5f * u(rng));
                norm.b.push_back(0.3f * u(rng));
            }
            norm.relu = true;
            const InputNorm* n = input ? nullptr : &norm;
            TensorCache cache;
            Moments got, want;
            const Tensor tiles = input ? runInputTiles(K, pool, cache, in, L, got)
                                       : runOutputTiles(K, pool, cache, in, L, n, got);
            const Tensor ref = runDirect(K, pool, cache, in, weights, L.cout, 9,
                                         input ? K.inputConvRows : K.outputConvRows, n, want);
            double scale = 0;
            for (std::size_t i = 0; i < ref.size(); ++i)
                scale = std::max(scale, std::fabs(static_cast<double>(ref.data[i])));
            const double bound = (input ? 3e-5 : 3e-3) * scale;
            for (std::size_t i = 0; i < ref.size(); ++i)
                ASSERT_NEAR(tiles.data[i], ref.data[i], bound)
                    << (input ? "input" : "output") << " layer " << w << "x" << h << " value " << i;
            for (int c = 0; c < L.cout; ++c)
                EXPECT_NEAR(got.mean[c], want.mean[c], bound) << w << "x" << h;
        }
    }
}

// A Winograd layer on the tiles (its 36 products on both sides' bfloat16 parts) against the
// same layer in float, on the weights of a model read as the tool reads them: picture sizes
// that end inside a 4x4 tile and rows of several runs. All four products of the parts keep it
// within 10^-4 of the output's scale (measured: up to 5.5 parts in 10^5).
TEST(AmxConv, WinogradLayerOnTheTilesMatchesItsFloatForm) {
    if (!amxUsable()) GTEST_SKIP() << "this processor lacks amx_bf16 (or the system does not grant it)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = (dir.path() + QStringLiteral("/model.model")).toStdString();
    writeArchive(file, modelMembers(randomWeights(3), modelMeta("t")), std::nullopt);
    const StyleModel model = StyleModel::open(file, std::nullopt);
    constexpr int C = 128;
    std::vector<float> floatBlock(36 * C * C), tileBlock(36 * C * C);
    const auto floatLayer =
        makeLayer(model, "res1.conv1", "res1.in1", false, 1, 3, C, C, false, false, false, floatBlock.data());
    const auto tileLayer =
        makeLayer(model, "res1.conv1", "res1.in1", false, 1, 3, C, C, false, true, true, tileBlock.data());
    ASSERT_TRUE(floatLayer->winogradAmx.empty());
    ASSERT_EQ(tileLayer->winogradAmx.size(), std::size_t(36) * 2 * C * C);
    const NetworkKernels& K = networkKernels(bestIsa());
    ThreadPool pool;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (auto [w, h] : {std::pair{5, 3}, std::pair{37, 10}, std::pair{530, 6}}) {
        Tensor in(h, w, C);
        for (std::size_t i = 0; i < in.size(); ++i)
            in.data[i] = u(rng);
        TensorCache cache;
        Moments got, want;
        const Tensor tiles = runWinograd(K, true, pool, cache, in, *tileLayer, got);
        const Tensor ref = runWinograd(K, true, pool, cache, in, *floatLayer, want);
        double scale = 0;
        for (std::size_t i = 0; i < ref.size(); ++i)
            scale = std::max(scale, std::fabs(static_cast<double>(ref.data[i])));
        const double bound = 1e-4 * scale;
        for (std::size_t i = 0; i < ref.size(); ++i)
            ASSERT_NEAR(tiles.data[i], ref.data[i], bound) << w << "x" << h << " value " << i;
        for (int c = 0; c < C; ++c)
            EXPECT_NEAR(got.mean[c], want.mean[c], bound) << w << "x" << h;
    }
}
