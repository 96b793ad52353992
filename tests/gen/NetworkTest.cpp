// SPDX-License-Identifier: GPL-3.0-or-later
#include "AmxConv.h"
#include "Bf16Taps.h"
#include "CommandLine.h"
#include "MemoryBudget.h"
#include "ModelWriter.h"
#include "NetworkKernels.h"
#include "StyleNetwork.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace kanvo::gen;

namespace {

// A plain transcription of the network's definition, in double precision and (C, H, W)
// order, to check the fast implementation against.
struct Ref {
    int c, h, w;
    std::vector<double> v;
    double& at(int ch, int y, int x) { return v[(static_cast<std::size_t>(ch) * h + y) * w + x]; }
};

Ref conv(Ref& x, const WeightArray& wt, int stride) {
    const int O = static_cast<int>(wt.shape[0]), k = static_cast<int>(wt.shape[2]);
    const int ho = (x.h + stride - 1) / stride, wo = (x.w + stride - 1) / stride;
    const int pt = std::max((ho - 1) * stride + k - x.h, 0) / 2,
              pl = std::max((wo - 1) * stride + k - x.w, 0) / 2;
    Ref y{O, ho, wo, std::vector<double>(static_cast<std::size_t>(O) * ho * wo, 0.0)};
    for (int o = 0; o < O; ++o)
        for (int i = 0; i < ho; ++i)
            for (int j = 0; j < wo; ++j) {
                double s = 0;
                for (int c = 0; c < x.c; ++c)
                    for (int ky = 0; ky < k; ++ky)
                        for (int kx = 0; kx < k; ++kx) {
                            const int yy = i * stride + ky - pt, xx = j * stride + kx - pl;
                            if (yy < 0 || yy >= x.h || xx < 0 || xx >= x.w) continue;
                            s += wt.data[((o * x.c + c) * k + ky) * k + kx] * x.at(c, yy, xx);
                        }
                y.at(o, i, j) = s;
            }
    return y;
}

Ref deconv(Ref& x, const WeightArray& wt) {
    const int O = static_cast<int>(wt.shape[0]);
    Ref full{O, 2 * x.h + 1, 2 * x.w + 1,
             std::vector<double>(static_cast<std::size_t>(O) * (2 * x.h + 1) * (2 * x.w + 1))};
    for (int o = 0; o < O; ++o)
        for (int c = 0; c < x.c; ++c)
            for (int i = 0; i < x.h; ++i)
                for (int j = 0; j < x.w; ++j)
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx)
                            full.at(o, 2 * i + ky, 2 * j + kx) +=
                                wt.data[((o * x.c + c) * 3 + ky) * 3 + kx] * x.at(c, i, j);
    Ref y{O, 2 * x.h, 2 * x.w, {}};
    for (int o = 0; o < O; ++o)
        for (int i = 0; i < y.h; ++i)
            for (int j = 0; j < y.w; ++j)
                y.v.push_back(full.at(o, i, j));
    return y;
}

void norm(Ref& x, const std::map<std::string, WeightArray>& w, const std::string& name, bool relu) {
    const std::size_t n = static_cast<std::size_t>(x.h) * x.w;
    for (int c = 0; c < x.c; ++c) {
        double mu = 0, var = 0;
        for (std::size_t i = 0; i < n; ++i)
            mu += x.v[c * n + i];
        mu /= static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i)
            var += (x.v[c * n + i] - mu) * (x.v[c * n + i] - mu);
        var /= static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            double& v = x.v[c * n + i];
            v = w.at(name + ".scale").data[c] * (v - mu) / std::sqrt(var + 1e-3) +
                w.at(name + ".shift").data[c];
            if (relu) v = std::max(0.0, v);
        }
    }
}

int reflect(int i, int n) {
    return i < n ? i : 2 * (n - 1) - i;
}

RgbImage referenceStylize(const RgbImage& in, const std::map<std::string, WeightArray>& w) {
    const int H = (in.height + 3) / 4 * 4, W = (in.width + 3) / 4 * 4;
    Ref x{3, H, W, std::vector<double>(3 * static_cast<std::size_t>(H) * W)};
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < H; ++y)
            for (int xx = 0; xx < W; ++xx)
                x.at(c, y, xx) =
                    in.pixels[(reflect(y, in.height) * in.width + reflect(xx, in.width)) * 3 + c];
    auto layer = [&](const char* c, const char* n, int s) {
        x = conv(x, w.at(std::string(c) + ".weight"), s);
        norm(x, w, n, true);
    };
    layer("conv1", "in1", 1);
    layer("conv2", "in2", 2);
    layer("conv3", "in3", 2);
    for (int r = 1; r <= 5; ++r) {
        const std::string p = "res" + std::to_string(r);
        Ref t = conv(x, w.at(p + ".conv1.weight"), 1);
        norm(t, w, p + ".in1", true);
        t = conv(t, w.at(p + ".conv2.weight"), 1);
        norm(t, w, p + ".in2", false);
        for (std::size_t i = 0; i < x.v.size(); ++i)
            x.v[i] += t.v[i];
    }
    x = deconv(x, w.at("deconv1.weight"));
    norm(x, w, "in4", true);
    x = deconv(x, w.at("deconv2.weight"));
    norm(x, w, "in5", true);
    x = conv(x, w.at("conv4.weight"), 1);
    norm(x, w, "in6", false);
    RgbImage out{in.width, in.height, {}};
    for (int y = 0; y < in.height; ++y)
        for (int xx = 0; xx < in.width; ++xx)
            for (int c = 0; c < 3; ++c)
                out.pixels.push_back(static_cast<std::uint8_t>(
                    std::nearbyint(std::clamp(150.0 * std::tanh(x.at(c, y, xx)) + 127.5, 0.0, 255.0))));
    return out;
}

RgbImage pattern(int width, int height) {
    RgbImage img{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            img.pixels.push_back(static_cast<std::uint8_t>((x * 37 + y * 11) % 256));
            img.pixels.push_back(static_cast<std::uint8_t>(x < width / 2 ? 230 : 20));
            img.pixels.push_back(static_cast<std::uint8_t>((y * 255) / std::max(1, height - 1)));
        }
    return img;
}

StyleModel modelFrom(const std::map<std::string, WeightArray>& w) {
    // Through the archive format, as the tool gets it.
    const auto members = modelMembers(w, modelMeta("t"));
    // Each model its own file in this process's own folder: tests run in parallel processes,
    // and a model reads its archive in place.
    static QTemporaryDir dir;
    static int serial = 0;
    const std::string file = (dir.path() + QStringLiteral("/model-%1.model").arg(serial++)).toStdString();
    writeArchive(file, members, std::nullopt);
    return StyleModel::open(file, std::nullopt);
}

int maxDifference(const RgbImage& a, const RgbImage& b) {
    int d = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        d = std::max(d, std::abs(a.pixels[i] - b.pixels[i]));
    return d;
}

} // namespace

// Every path this processor can run, against the plain transcription: the float paths
// within a grey level, bfloat16 products within four, and with the residual blocks on the
// tiles within eight (random weights amplify rounding more than trained ones; the real
// styles' bounds are checked with the tool itself). The tiles' arithmetic has its own test.
struct PathCase {
    const char* name;
    NetworkPath path;
    const char* flag; // the processor flag the path needs, for the skip message
    int bound;
};

class NetworkPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(NetworkPaths, MatchesAPlainTranscriptionOfTheNetwork) {
    const PathCase& c = GetParam();
    const bool tiles = c.path.precision == Precision::Bf16 && c.path.tiles;
    if (!cpuHas(c.path.isa) || (c.path.precision == Precision::Bf16 && !cpuHasBf16()) ||
        (tiles && !amxUsable()))
        GTEST_SKIP() << "this processor lacks " << c.flag;
    // Sizes that are and are not multiples of 4 (reflect padding, odd stride-2 inputs,
    // Winograd tiles cut by the edge), and one wide enough that the convolutions cut their
    // rows into several runs of columns.
    const auto weights = randomWeights(11);
    const StyleNetwork net(modelFrom(weights), c.path);
    EXPECT_EQ(net.isa(), c.path.isa);
    EXPECT_EQ(net.precision(), c.path.precision);
    EXPECT_EQ(net.tiles(), tiles);
    // 36x9 at the residual blocks: a row of one full and one cut 32-pixel block of the tiles.
    for (auto [w, h] : {std::pair{16, 12}, std::pair{18, 13}, std::pair{5, 7}, std::pair{44, 29},
                        std::pair{520, 4}, std::pair{144, 36}}) {
        const RgbImage in = pattern(w, h);
        int stages = 0;
        const RgbImage out = net.stylize(in, [&](const std::string&) { ++stages; });
        EXPECT_EQ(stages, StyleNetwork::kStages);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        // The transcription is slow at the wide size: every path compares with one copy.
        static std::map<std::pair<int, int>, RgbImage> references;
        auto ref = references.find({w, h});
        if (ref == references.end())
            ref = references.emplace(std::pair{w, h}, referenceStylize(in, weights)).first;
        EXPECT_LE(maxDifference(out, ref->second), c.bound) << w << "x" << h;
    }
}

// The banded pass gives the whole-picture pass's result, bit for bit, on every path: with
// the layers' outputs in scratch files (a tiny budget: bands of 16 rows, conv1 cut by the
// bands at every 16th row, the residual blocks at every 4th, their first convolution made
// again inside the second's bands) and in memory, at sizes with a cut last band and with a
// single band.
TEST_P(NetworkPaths, BandsGiveTheWholePicturesResult) {
    const PathCase& c = GetParam();
    if (!cpuHas(c.path.isa) || (c.path.precision == Precision::Bf16 && !cpuHasBf16()) ||
        (c.path.precision == Precision::Bf16 && c.path.tiles && !amxUsable()))
        GTEST_SKIP() << "this processor lacks " << c.flag;
    QTemporaryDir cache;
    setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1);
    const StyleModel model = modelFrom(randomWeights(4));
    NetworkPath whole = c.path, tiny = c.path, tight = c.path;
    whole.memoryBudget = std::int64_t{1} << 40;
    tiny.memoryBudget = 1;
    const StyleNetwork wholeNet(model, whole), tinyNet(model, tiny);
    // 164 wide: an odd quarter width (41), whose rows of the residual blocks' t and u share
    // one space in memory.
    for (auto [w, h] : {std::pair{164, 320}, std::pair{150, 61}, std::pair{43, 9}}) {
        const RgbImage in = pattern(w, h);
        const RgbImage expected = wholeNet.stylize(in, [](const std::string&) {});
        ASSERT_FALSE(wholeNet.plan(w, h).banded);
        // Just below the whole pass's need: banded, the outputs kept in memory where they fit.
        tight.memoryBudget = wholePassBytes(std::int64_t{(w + 3) / 4 * 4} * ((h + 3) / 4 * 4)) - 1;
        const StyleNetwork tightNet(model, tight);
        for (const StyleNetwork* net : {&tinyNet, &tightNet}) {
            const StyleNetwork::Plan plan = net->plan(w, h);
            ASSERT_TRUE(plan.banded);
            if (net == &tinyNet || w == 164) {
                EXPECT_EQ(plan.keptInMemory, net == &tightNet) << w << "x" << h;
            }
            int stages = 0;
            const RgbImage out = net->stylize(in, [&](const std::string& s) {
                if (s.rfind("banded pass ", 0) != 0) ++stages;
            });
            EXPECT_EQ(stages, StyleNetwork::kStages);
            ASSERT_EQ(out.width, w);
            ASSERT_EQ(out.height, h);
            EXPECT_EQ(maxDifference(out, expected), 0) << w << "x" << h << " in bands of " << plan.rows;
        }
    }
    EXPECT_TRUE(QDir(cache.path() + "/kanvo").isEmpty()) << "scratch files have no name";
    unsetenv("XDG_CACHE_HOME");
}

INSTANTIATE_TEST_SUITE_P(
    StyleNetwork, NetworkPaths,
    ::testing::Values(PathCase{"Avx512Float", {Isa::Avx512, Precision::Fp32}, "avx512f", 1},
                      PathCase{"Avx512Bf16", {Isa::Avx512, Precision::Bf16, false}, "avx512_bf16", 4},
                      PathCase{"AmxBf16", {Isa::Avx512, Precision::Bf16, true}, "amx_bf16 (or its use)", 8},
                      PathCase{"Avx2Float", {Isa::Avx2, Precision::Fp32}, "avx2 and fma", 1},
                      PathCase{"PlainFloat", {Isa::Plain, Precision::Fp32}, "nothing", 1}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// gen's environment picks the path (the network itself reads no environment).
TEST(StyleNetwork, EnvironmentChoosesThePath) {
    const auto model = modelFrom(randomWeights(3));
    struct Case {
        const char* isa;
        const char* fp32;
        Isa wantIsa;
        bool bf16IfPresent;
    } cases[] = {
        {nullptr, nullptr, bestIsa(), true},
        {nullptr, "1", bestIsa(), false},
        {nullptr, "0", bestIsa(), true},
        {"plain", nullptr, Isa::Plain, false},
    };
    for (const Case& c : cases) {
        if (c.isa)
            setenv("KANVO_GEN_ISA", c.isa, 1);
        else
            unsetenv("KANVO_GEN_ISA");
        if (c.fp32)
            setenv("KANVO_GEN_FP32", c.fp32, 1);
        else
            unsetenv("KANVO_GEN_FP32");
        const NetworkPath path = networkPathFromEnvironment();
        unsetenv("KANVO_GEN_ISA");
        unsetenv("KANVO_GEN_FP32");
        const StyleNetwork net(model, path);
        EXPECT_EQ(net.isa(), c.wantIsa) << (c.isa ? c.isa : "-") << " " << (c.fp32 ? c.fp32 : "-");
        const bool bf16 = c.bf16IfPresent && bestIsa() == Isa::Avx512 && cpuHasBf16();
        EXPECT_EQ(net.precision(), bf16 ? Precision::Bf16 : Precision::Fp32)
            << (c.isa ? c.isa : "-") << " " << (c.fp32 ? c.fp32 : "-");
    }
    // Set after the path was taken, the environment changes nothing.
    setenv("KANVO_GEN_FP32", "1", 1);
    const StyleNetwork net(model);
    unsetenv("KANVO_GEN_FP32");
    EXPECT_EQ(net.precision(), bestIsa() == Isa::Avx512 && cpuHasBf16() ? Precision::Bf16 : Precision::Fp32);
}

TEST(StyleNetwork, RandomModelGivesAStructuredColouredPicture) {
    const StyleNetwork net(modelFrom(randomWeights(1)));
    const RgbImage in = pattern(64, 64);
    const RgbImage out = net.stylize(in, [](const std::string&) {});
    double mean[3] = {}, sq[3] = {};
    const double n = 64.0 * 64.0;
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        mean[i % 3] += out.pixels[i] / n;
        sq[i % 3] += out.pixels[i] * out.pixels[i] / n;
    }
    for (int c = 0; c < 3; ++c)
        EXPECT_GT(std::sqrt(sq[c] - mean[c] * mean[c]), 20.0) << "channel " << c;
    EXPECT_EQ(out.pixels, net.stylize(in, [](const std::string&) {}).pixels)
        << "the same run gives the same picture";
}
