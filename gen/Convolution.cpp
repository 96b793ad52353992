// SPDX-License-Identifier: GPL-3.0-or-later
#include "Convolution.h"

#include "AmxConv.h"
#include "Bf16Taps.h"
#include "BlasCore.h"
#include "GenError.h"

#include <algorithm>
#include <cstring>

namespace kanvo::gen {

namespace {

// The items of runConv: at most kItemColumns output columns and kItemRows output rows,
// as many rows as keep the item's input patch within kPatchBytes, so that the patch stays
// in the second-level cache.
constexpr int kItemColumns = 256;
constexpr int kItemRows = 8;
constexpr std::size_t kPatchBytes = std::size_t(384) << 10;

// The six rows of G (g0, g1, g2) for Winograd F(4x4, 3x3), each a vector of n floats:
// G = [1/4 0 0; -1/6 -1/6 -1/6; -1/6 1/6 -1/6; 1/24 1/12 1/6; 1/24 -1/12 1/6; 0 0 1].
void winogradWeightRows(const float* g0, const float* g1, const float* g2, float* const* u, int n) {
    KANVO_IVDEP
    for (int o = 0; o < n; ++o) {
        const float a = g0[o], b = g1[o], c = g2[o];
        u[0][o] = a * 0.25f;
        u[1][o] = -(a + b + c) * (1.0f / 6);
        u[2][o] = -(a - b + c) * (1.0f / 6);
        u[3][o] = a * (1.0f / 24) + b * (1.0f / 12) + c * (1.0f / 6);
        u[4][o] = a * (1.0f / 24) - b * (1.0f / 12) + c * (1.0f / 6);
        u[5][o] = c;
    }
}

// copyPatchRow rounded to bfloat16 into `hi`, or split into `hi` and `lo` when `lo` is given.
void copyPatchRowBf16(const Tensor& in, int y, int x0, int pw, const InputNorm* norm, std::uint16_t* hi,
                      std::uint16_t* lo) {
    const int C = in.c;
    const int lo0 = std::clamp(-x0, 0, pw), hi0 = std::clamp(in.w - x0, lo0, pw);
    auto zero = [&](std::size_t from, std::size_t to) {
        std::memset(hi + from * C, 0, (to - from) * C * sizeof(std::uint16_t));
        if (lo) std::memset(lo + from * C, 0, (to - from) * C * sizeof(std::uint16_t));
    };
    if (y < 0 || y >= in.h || hi0 == lo0) {
        zero(0, pw);
        return;
    }
    zero(0, lo0);
    const float* src = in.pixel(y, x0 + lo0);
    const std::size_t at = static_cast<std::size_t>(lo0) * C, pixels = hi0 - lo0;
    if (norm && lo)
        normSplitBf16(src, hi + at, lo + at, pixels, C, norm->a.data(), norm->b.data(), norm->relu);
    else if (norm)
        normToBf16(src, hi + at, pixels, C, norm->a.data(), norm->b.data(), norm->relu);
    else if (lo)
        splitBf16(src, hi + at, lo + at, pixels * C);
    else
        toBf16(src, hi + at, pixels * C);
    zero(hi0, pw);
}

// One row of a patch: the `pw` pixels of input row `y` from column `x0` on, normalised by
// `norm` when given, zeros outside the picture (the convolutions' zero padding).
void copyPatchRow(const NetworkKernels& K, const Tensor& in, int y, int x0, int pw, const InputNorm* norm,
                  float* dst) {
    const int C = in.c;
    const int lo = std::clamp(-x0, 0, pw), hi = std::clamp(in.w - x0, lo, pw);
    if (y < 0 || y >= in.h || hi == lo) {
        std::memset(dst, 0, static_cast<std::size_t>(pw) * C * sizeof(float));
        return;
    }
    std::memset(dst, 0, static_cast<std::size_t>(lo) * C * sizeof(float));
    const float* src = in.pixel(y, x0 + lo);
    if (norm)
        K.normCopy(src, dst + static_cast<std::size_t>(lo) * C, hi - lo, C, norm->a.data(), norm->b.data(),
                   norm->relu);
    else
        std::memcpy(dst + static_cast<std::size_t>(lo) * C, src,
                    static_cast<std::size_t>(hi - lo) * C * sizeof(float));
    std::memset(dst + static_cast<std::size_t>(hi) * C, 0,
                static_cast<std::size_t>(pw - hi) * C * sizeof(float));
}

// Steps of a layer that writes its output over its input (see runConv): grid rows
// [g0, g1), their output into a scratch tensor when `aside`.
struct Step {
    int g0, g1;
    bool aside;
};

// Plans the steps of a layer whose output row y is written at row y of a range of memory
// (rows of the same size as the input's) in which input row r lies at row `off` + r. Grid
// row g reads the input rows read(g) = {first, last} and writes the output rows wrote(g);
// a step's rows are written in place when none of them lands on an input row that the step
// or a later one still reads, else aside (copied in place at the end). Top down when
// `down`, else bottom up. Returns the steps and the number of grid rows set aside.
template <typename Read, typename Wrote>
std::pair<std::vector<Step>, int> planOverInput(int gh, int off, bool down, Read read, Wrote wrote) {
    std::vector<Step> steps;
    int aside = 0;
    auto meets = [](std::pair<int, int> a, std::pair<int, int> b) {
        return a.first <= b.second && b.first <= a.second;
    };
    auto addAside = [&](int g) {
        ++aside;
        if (!steps.empty() && steps.back().aside &&
            (down ? steps.back().g1 == g : steps.back().g0 == g + 1)) {
            (down ? steps.back().g1 : steps.back().g0) = down ? g + 1 : g;
            return;
        }
        steps.push_back({g, g + 1, true});
    };
    if (down) {
        for (int g = 0; g < gh;) {
            // The input rows still to be read, those of rows [g, gh), at their places.
            const std::pair<int, int> reads{off + read(g).first, off + read(gh - 1).second};
            int e = g;
            while (e < gh && !meets({wrote(g).first, wrote(e).second}, reads))
                ++e;
            if (e > g) {
                steps.push_back({g, e, false});
                g = e;
            } else {
                addAside(g++);
            }
        }
    } else {
        for (int g = gh - 1; g >= 0;) {
            const std::pair<int, int> reads{off + read(0).first, off + read(g).second};
            int b = g;
            while (b >= 0 && !meets({wrote(b).first, wrote(g).second}, reads))
                --b;
            if (b < g) {
                steps.push_back({b + 1, g + 1, false});
                g = b;
            } else {
                addAside(g--);
            }
        }
    }
    return {steps, aside};
}

} // namespace

// `winograd`: room for the layer's 36 * cin * cout transformed weights when it runs by Winograd.
std::unique_ptr<ConvLayer> makeLayer(const StyleModel& model, const std::string& conv,
                                     const std::string& norm, bool transposed, int stride, int k, int cin,
                                     int cout, bool bf16, bool tiles, bool split, float* winograd) {
    auto layer = std::make_unique<ConvLayer>();
    layer->name = conv;
    layer->transposed = transposed;
    layer->stride = stride;
    layer->k = k;
    layer->cin = cin;
    layer->cout = cout;
    layer->scale = model.weights(norm + ".scale").toVector();
    layer->shift = model.weights(norm + ".shift").toVector();
    // The conv bias is not applied: instance norm subtracts each channel's mean right
    // after every convolution, which cancels a per-channel constant exactly.
    const FloatView W = model.weights(conv + ".weight"); // (O, I, kH, kW), read in place
    auto weight = [&](int o, int c, int ky, int kx) {
        return W[((static_cast<std::size_t>(o) * cin + c) * k + ky) * k + kx];
    };
    auto addPlan = [&](std::vector<int> kys, std::vector<int> dys, std::vector<int> kxs, int dx0, int oy,
                       int ox) {
        Plan p;
        p.dy = std::move(dys);
        p.dx0 = dx0;
        p.nx = static_cast<int>(kxs.size());
        p.oy = oy;
        p.ox = ox;
        p.w.resize(kys.size() * kxs.size() * cin * cout);
        std::size_t r = 0;
        for (int ky : kys)
            for (int kx : kxs)
                for (int c = 0; c < cin; ++c, ++r)
                    for (int o = 0; o < cout; ++o)
                        p.w[r * cout + o] = weight(o, c, ky, kx);
        layer->plans.push_back(std::move(p));
    };
    if (winograd) {
        // Winograd F(4x4, 3x3): U = G g G^T, G's rows applied by winogradWeightRows.
        layer->winograd = winograd;
        float* U = winograd;
        const std::size_t plane = static_cast<std::size_t>(cin) * cout;
        // Channel by channel, vectorised along the output channels of each plane.
        std::vector<float> g(9 * static_cast<std::size_t>(cout)), t(18 * static_cast<std::size_t>(cout));
        for (int c = 0; c < cin; ++c) {
            for (int o = 0; o < cout; ++o)
                for (int j = 0; j < 9; ++j)
                    g[j * cout + o] = W[(static_cast<std::size_t>(o) * cin + c) * 9 + j];
            // t = G g: rows a = 0..5, columns j = 0..2, each a vector over o.
            for (int j = 0; j < 3; ++j) {
                float* rows[6];
                for (int a = 0; a < 6; ++a)
                    rows[a] = &t[(a * 3 + j) * cout];
                winogradWeightRows(&g[j * cout], &g[(3 + j) * cout], &g[(6 + j) * cout], rows, cout);
            }
            // U = t G^T.
            for (int a = 0; a < 6; ++a) {
                float* rows[6];
                for (int b = 0; b < 6; ++b)
                    rows[b] = U + (a * 6 + b) * plane + static_cast<std::size_t>(c) * cout;
                winogradWeightRows(&t[(a * 3) * cout], &t[(a * 3 + 1) * cout], &t[(a * 3 + 2) * cout], rows,
                                   cout);
            }
        }
        if (split && tiles && cin % 32 == 0 && cout % 32 == 0) {
            // Each matrix's two parts, hi and lo, one after the other (the packing rounds the
            // matrix itself to its high part).
            const std::size_t pack = 2 * plane;
            layer->winogradAmx.resize(36 * pack);
            std::vector<float> parts(pack);
            for (int m = 0; m < 36; ++m) {
                const float* u = U + m * plane;
                std::memcpy(parts.data(), u, plane * sizeof(float));
                for (std::size_t i = 0; i < plane; ++i)
                    parts[plane + i] = u[i] - bf16Value(u[i]);
                packAmxTapsInto(parts.data(), 2, cin, cout, layer->winogradAmx.data() + m * pack);
            }
        }
    } else if (cout == 3 && cin == kOutIn && k == kOutK) {
        layer->direct.resize(static_cast<std::size_t>(k) * k * cout * cin);
        std::size_t r = 0;
        for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
                for (int o = 0; o < cout; ++o)
                    for (int c = 0; c < cin; ++c)
                        layer->direct[r++] = weight(o, c, ky, kx);
    } else if (tiles && !bf16 && !split && !transposed && stride == 1 && k == 3) {
        // A stride-1 3x3 layer on the tiles in bfloat16 takes its weights as tiles
        // (ConvLayer::amx, packed by packAmxWeights): it has no plans.
    } else if (!transposed) {
        std::vector<int> taps(k);
        for (int i = 0; i < k; ++i)
            taps[i] = i;
        addPlan(taps, taps, taps, 0, 0, 0); // offsets are shifted by the padding at run time
    } else {
        // Transposed stride-2 3x3 convolution, cropped to 2h x 2w: output row 2m reads input
        // rows m (ky 0) and m-1 (ky 2), output row 2m+1 reads row m (ky 1); same for columns.
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
                const std::vector<int> kys = a == 0 ? std::vector<int>{2, 0} : std::vector<int>{1};
                const std::vector<int> dys = a == 0 ? std::vector<int>{-1, 0} : std::vector<int>{0};
                const std::vector<int> kxs = b == 0 ? std::vector<int>{2, 0} : std::vector<int>{1};
                addPlan(kys, dys, kxs, b == 0 ? -1 : 0, a, b);
            }
    }
    // Only the plans' tap loops have a bfloat16 form: the 9x9 and Winograd layers stay in float.
    // On the tiles, channel counts must be multiples of 32.
    const bool fitsTiles = tiles && cin % 32 == 0 && cout % 32 == 0;
    if (split && fitsTiles && k == 3 && !winograd) {
        layer->split = true;
        for (Plan& p : layer->plans) {
            const std::size_t taps = p.w.size() / (static_cast<std::size_t>(cin) * cout);
            const std::size_t part = p.w.size();
            std::vector<float> parts(3 * part);
            for (std::size_t i = 0; i < part; ++i) {
                const float hi = bf16Value(p.w[i]);
                parts[i] = hi;
                parts[part + i] = p.w[i] - hi;
                parts[2 * part + i] = hi;
            }
            p.wAmx = packAmxTaps(parts.data(), static_cast<int>(3 * taps), cin, cout);
            p.w = {};
        }
    } else if (bf16 && k == 3 && !winograd) {
        layer->bf16 = true;
        for (Plan& p : layer->plans) {
            const int K = static_cast<int>(p.w.size() / cout);
            if (fitsTiles)
                p.wAmx = packAmxTaps(p.w.data(), K / cin, cin, cout);
            else
                p.wBf16 = packBf16Pairs(p.w.data(), K, cout);
            p.w = {};
        }
    }
    return layer;
}

// Runs one convolution over the whole input and returns its raw output together with the
// output's per-channel moments. `norm`, when given, is applied to the input as it is read
// (the zero padding stays zero). The grid of output points is cut into items of a few rows
// and up to a few hundred columns; an item copies the input it reads into a padded patch
// (normalised, zeros outside the picture), so that its tap loops run without bounds checks
// on data that stays in the second-level cache. The taps are summed by bf16TapRun when the
// layer runs in bfloat16, else by the kernels' tapRun when `ownTaps`; otherwise the patch is
// gathered into rows for sgemm.
Tensor runConv(const NetworkKernels& K, bool ownTaps, ThreadPool& pool, TensorCache& cache, const Tensor& in,
               const ConvLayer& L, const InputNorm* norm, Moments& moments, OutputPlace place) {
    const bool direct = ownTaps && K.tapRun != nullptr;
    int gh, gw, oh, ow, padTop = 0, padLeft = 0, ostep;
    if (L.transposed) {
        gh = in.h;
        gw = in.w;
        oh = 2 * in.h;
        ow = 2 * in.w;
        ostep = 2;
    } else {
        gh = ceilDiv(in.h, L.stride);
        gw = ceilDiv(in.w, L.stride);
        oh = gh;
        ow = gw;
        padTop = std::max((gh - 1) * L.stride + L.k - in.h, 0) / 2;
        padLeft = std::max((gw - 1) * L.stride + L.k - in.w, 0) / 2;
        ostep = 1;
    }
    const int s = L.transposed ? 1 : L.stride;
    const int C = in.c, O = L.cout;

    // The rows and columns of the patch around an item's grid points.
    int dyMin = 0, dyMax = 0, dxMin = 0, dxMax = 0;
    std::size_t kmax = 0;
    for (const Plan& p : L.plans) {
        dyMin = std::min(dyMin, *std::min_element(p.dy.begin(), p.dy.end()));
        dyMax = std::max(dyMax, *std::max_element(p.dy.begin(), p.dy.end()));
        dxMin = std::min(dxMin, p.dx0);
        dxMax = std::max(dxMax, p.dx0 + p.nx - 1);
        kmax = std::max(kmax, p.dy.size() * p.nx * C);
    }
    const int itemsAcross = ceilDiv(gw, kItemColumns);
    const int cw = ceilDiv(gw, itemsAcross);
    const int patchW = (cw - 1) * s + dxMax - dxMin + 1;
    const std::size_t rowBytes = static_cast<std::size_t>(patchW) * C * sizeof(float);
    int rows = 1;
    while (rows < kItemRows &&
           static_cast<std::size_t>(rows * s + dyMax - dyMin + 1) * rowBytes <= kPatchBytes)
        ++rows;
    rows = std::min(rows, std::max(1, ceilDiv(gh, pool.size() * 4)));
    const int patchH = (rows - 1) * s + dyMax - dyMin + 1;
    const std::size_t itemPixels = static_cast<std::size_t>(rows) * cw;

    // The output: a fresh tensor, or written over the input (rows of the same size) in steps
    // that never overwrite an input row still to be read, its few other rows set aside and
    // copied in place at the end. Fresh memory costs a page fault per page on first write:
    // this keeps a full-size or half-size tensor's worth of it out of a run.
    const std::size_t rowFloats = static_cast<std::size_t>(ow) * O;
    float* over = nullptr;
    if (place == OutputPlace::OverInput && rowFloats == static_cast<std::size_t>(in.w) * C)
        over = cache.roomOver(in, static_cast<std::size_t>(oh) * rowFloats);
    std::vector<Step> steps{{0, gh, false}};
    int asideRows = 0;
    if (over) {
        const std::ptrdiff_t offFloats = in.data.get() - over;
        const int off = static_cast<int>(offFloats / static_cast<std::ptrdiff_t>(rowFloats));
        int oyMin = 0, oyMax = 0;
        for (const Plan& p : L.plans) {
            oyMin = std::min(oyMin, p.oy);
            oyMax = std::max(oyMax, p.oy);
        }
        auto read = [&](int g) {
            return std::pair{std::max(0, g * s - padTop + dyMin), std::min(in.h - 1, g * s - padTop + dyMax)};
        };
        auto wrote = [&](int g) { return std::pair{g * ostep + oyMin, g * ostep + oyMax}; };
        auto down = planOverInput(gh, off, true, read, wrote),
             up = planOverInput(gh, off, false, read, wrote);
        auto& best = down.second <= up.second ? down : up;
        // Only a few rows aside (a scratch tensor of their own), else a fresh output.
        if (best.second <= 16) {
            steps = std::move(best.first);
            asideRows = best.second;
        } else {
            over = nullptr;
        }
    }
    Tensor out;
    if (over) {
        out.h = oh;
        out.w = ow;
        out.c = O;
        out.data = std::shared_ptr<float[]>(in.data, over);
    } else {
        out = place == OutputPlace::RoomToDouble ? cache.takeWithRoomToDouble(oh, ow, O)
                                                 : cache.take(oh, ow, O);
    }
    // Output rows set aside: their row in `aside` (a block of its own: the cache might hand
    // out room that the output is about to take).
    std::vector<int> asideRow;
    std::unique_ptr<float[]> aside;
    if (asideRows > 0) {
        asideRow.assign(oh, -1);
        int n = 0;
        for (const Step& st : steps)
            if (st.aside)
                for (int y = st.g0 * ostep; y < std::min(oh, st.g1 * ostep); ++y)
                    asideRow[y] = n++;
        aside = newFloats(static_cast<std::size_t>(n) * rowFloats);
    }
    auto outAt = [&](int y, int x) {
        return asideRows > 0 && asideRow[y] >= 0
                   ? aside.get() + static_cast<std::size_t>(asideRow[y]) * rowFloats +
                         static_cast<std::size_t>(x) * O
                   : out.pixel(y, x);
    };

    std::vector<std::unique_ptr<float[]>> patches(pool.size()), cols(pool.size());
    std::vector<TileBuffer> patchesBf16(pool.size()), patchesLow(pool.size());
    // The items of each step: up to `rows` grid rows by up to `cw` columns.
    struct Item {
        int r0, r1, c0;
    };
    std::vector<std::vector<Item>> stepItems;
    std::size_t items = 0;
    for (const Step& st : steps) {
        std::vector<Item>& list = stepItems.emplace_back();
        const int stepRows = std::max(1, std::min(rows, ceilDiv(st.g1 - st.g0, pool.size() * 2)));
        for (int r0 = st.g0; r0 < st.g1; r0 += stepRows)
            for (int c0 = 0; c0 < gw; c0 += cw)
                list.push_back({r0, std::min(st.g1, r0 + stepRows), c0});
        items += list.size();
    }
    std::vector<Moments> itemMoments(items, Moments(O));

    std::size_t firstItem = 0;
    for (const std::vector<Item>& list : stepItems) {
        pool.parallelFor(static_cast<std::int64_t>(list.size()), [&](std::int64_t item, int thread) {
            if (!patches[thread]) {
                patches[thread] = newFloats(static_cast<std::size_t>(patchH) * patchW * C);
                if (!direct) cols[thread] = newFloats(itemPixels * kmax);
                // The tiles' loop reads up to 31 grid points past a run's end (their sums dropped).
                const std::size_t bf16Size =
                    static_cast<std::size_t>(patchH) * patchW * C + static_cast<std::size_t>(32 * s + 4) * C;
                if (L.bf16 || L.split) patchesBf16[thread] = newTileBuffer(bf16Size);
                if (L.split) patchesLow[thread] = newTileBuffer(bf16Size);
            }
            float* patch = patches[thread].get();
            const int r0 = list[item].r0, r1 = list[item].r1;
            const int c0 = list[item].c0, c1 = std::min(gw, c0 + cw);
            const int y0 = r0 * s - padTop + dyMin, x0 = c0 * s - padLeft + dxMin;
            const int ph = (r1 - 1 - r0) * s + dyMax - dyMin + 1, pw = (c1 - 1 - c0) * s + dxMax - dxMin + 1;
            // In bfloat16 the tap loops read a rounded copy of the patch, made straight from the input.
            std::uint16_t* patchBf16 = L.bf16 || L.split ? patchesBf16[thread].get() : nullptr;
            std::uint16_t* patchLow = L.split ? patchesLow[thread].get() : nullptr;
            for (int r = 0; r < ph; ++r) {
                const std::size_t row = static_cast<std::size_t>(r) * pw * C;
                if (patchBf16)
                    copyPatchRowBf16(in, y0 + r, x0, pw, norm, patchBf16 + row,
                                     patchLow ? patchLow + row : nullptr);
                else
                    copyPatchRow(K, in, y0 + r, x0, pw, norm, patch + row);
            }
            // The patch's floats of tap (row ty, column tx) for the grid point (i, c0).
            auto at = [&](int i, int ty, int tx) {
                return patch + (static_cast<std::size_t>(i * s + ty - padTop - y0) * pw +
                                (c0 * s + tx - padLeft - x0)) *
                                   C;
            };
            const int n = c1 - c0;
            for (const Plan& p : L.plans) {
                const int depth = static_cast<int>(p.dy.size()) * p.nx * C;
                if (patchBf16) {
                    const std::uint16_t* taps[3 * kMaxTaps];
                    for (int i = r0; i < r1; ++i) {
                        int t = 0;
                        for (int dy : p.dy)
                            for (int u = 0; u < p.nx; ++u)
                                taps[t++] = patchBf16 + (at(i, dy, p.dx0 + u) - patch);
                        if (patchLow) {
                            // hi*hi, hi*lo, lo*hi: the high parts twice, then the low ones.
                            const int T = t;
                            for (int j = 0; j < T; ++j)
                                taps[t++] = taps[j];
                            for (int j = 0; j < T; ++j)
                                taps[t++] = patchLow + (taps[j] - patchBf16);
                        }
                        float* target = outAt(i * ostep + p.oy, c0 * ostep + p.ox);
                        if (!p.wAmx.empty())
                            amxTapRun(taps, t, C, static_cast<std::ptrdiff_t>(s) * C, p.wAmx.data(), O,
                                      target, static_cast<std::ptrdiff_t>(ostep) * O, n);
                        else
                            bf16TapRun(taps, t, C, static_cast<std::ptrdiff_t>(s) * C, p.wBf16.data(), O,
                                       target, static_cast<std::ptrdiff_t>(ostep) * O, n);
                    }
                    continue;
                }
                if (direct) {
                    const float* taps[kMaxTaps];
                    for (int i = r0; i < r1; ++i) {
                        int t = 0;
                        for (int dy : p.dy)
                            for (int u = 0; u < p.nx; ++u)
                                taps[t++] = at(i, dy, p.dx0 + u);
                        K.tapRun(taps, t, C, static_cast<std::ptrdiff_t>(s) * C, p.w.data(), O,
                                 outAt(i * ostep + p.oy, c0 * ostep + p.ox),
                                 static_cast<std::ptrdiff_t>(ostep) * O, n);
                    }
                    continue;
                }
                // Gathered into rows of `depth` values, then one matrix product per grid row.
                float* colBuf = cols[thread].get();
                const std::size_t runLen = static_cast<std::size_t>(p.nx) * C;
                for (int i = r0; i < r1; ++i)
                    for (int j = 0; j < n; ++j) {
                        float* dst = colBuf + (static_cast<std::size_t>(i - r0) * n + j) * depth;
                        for (int dy : p.dy) {
                            std::memcpy(dst, at(i, dy, p.dx0) + static_cast<std::size_t>(j) * s * C,
                                        runLen * sizeof(float));
                            dst += runLen;
                        }
                    }
                for (int i = r0; i < r1; ++i) {
                    float* target = outAt(i * ostep + p.oy, c0 * ostep + p.ox);
                    const std::size_t first = static_cast<std::size_t>(i - r0) * n * depth;
                    blasSgemm()(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, O, depth, 1.0f, colBuf + first,
                                depth, p.w.data(), O, 0.0f, target, ostep * O);
                }
            }
            for (int y = r0 * ostep; y < r1 * ostep; ++y)
                if (moments.wants(y))
                    itemMoments[firstItem + item].addBlock(K, outAt(y, c0 * ostep),
                                                           static_cast<std::int64_t>(n) * ostep, O);
        });
        firstItem += list.size();
    }
    if (asideRows > 0) {
        for (int y = 0; y < oh; ++y)
            if (asideRow[y] >= 0)
                std::memcpy(out.pixel(y, 0), aside.get() + static_cast<std::size_t>(asideRow[y]) * rowFloats,
                            rowFloats * sizeof(float));
    }
    moments = Moments(O);
    for (const Moments& m : itemMoments)
        moments.merge(m);
    return out;
}

// A stride-1 3x3 convolution (zero padding 1) by Winograd F(4x4, 3x3): every 4x4 output
// tile comes from a 6x6 input patch with 36 products instead of 144; the products of a run
// of tiles are 36 matrix products of (tiles x C) by (C x O): the kernels' own (tapRun with
// one tap) when `ownProducts`, else sgemm.
Tensor runWinograd(const NetworkKernels& K, bool ownProducts, ThreadPool& pool, TensorCache& cache,
                   const Tensor& in, const ConvLayer& L, Moments& moments) {
    const int C = in.c, O = L.cout;
    const int th = ceilDiv(in.h, 4), tw = ceilDiv(in.w, 4);
    Tensor out = cache.take(in.h, in.w, O);
    // Each item is a run of at most about 96 tiles of one tile row, so that the 36
    // transformed blocks of a run stay in the processor's second-level cache.
    const int runs = ceilDiv(tw, 96);
    const int runTiles = ceilDiv(tw, runs);
    const std::int64_t items = static_cast<std::int64_t>(th) * runs;
    const std::size_t maxTiles = static_cast<std::size_t>(runTiles);
    std::vector<std::unique_ptr<float[]>> vbuf(pool.size()), mbuf(pool.size());
    std::vector<Moments> itemMoments(items, Moments(O));
    const std::vector<float> zeros(C, 0.0f);
    // On the tiles: one matrix of the transformed input at a time in its two bfloat16 parts,
    // with room for the tiles' loop to read past the run's end (to a whole 32-row block).
    const bool onTiles = !L.winogradAmx.empty();
    const std::size_t partValues = static_cast<std::size_t>(ceilDiv(runTiles, 32) * 32) * C;
    const std::size_t matrixPack = L.winogradAmx.size() / 36;
    std::vector<TileBuffer> hiBuf(pool.size()), loBuf(pool.size());

    pool.parallelFor(items, [&](std::int64_t item, int thread) {
        if (!vbuf[thread]) {
            vbuf[thread] = newFloats(36 * maxTiles * C);
            mbuf[thread] = newFloats(36 * maxTiles * O);
            if (onTiles) {
                hiBuf[thread] = newTileBuffer(partValues);
                loBuf[thread] = newTileBuffer(partValues);
            }
        }
        float* V = vbuf[thread].get();
        float* M = mbuf[thread].get();
        const int ti = static_cast<int>(item / runs), run = static_cast<int>(item % runs);
        const int tj0 = run * runTiles, tj1 = std::min(tw, tj0 + runTiles);
        const std::size_t tiles = static_cast<std::size_t>(tj1 - tj0);
        K.winogradInput(in, V, ti, tj0, tj1, tiles, zeros.data());
        for (int k = 0; k < 36; ++k) {
            const float* v = V + k * tiles * C;
            const float* u = L.winograd + static_cast<std::size_t>(k) * C * O;
            if (onTiles) {
                std::uint16_t* hi = hiBuf[thread].get();
                std::uint16_t* lo = loBuf[thread].get();
                splitBf16(v, hi, lo, tiles * C);
                const std::uint16_t* wHi = L.winogradAmx.data() + k * matrixPack;
                const std::uint16_t* wLo = wHi + static_cast<std::size_t>(C) * O;
                const std::uint16_t* parts[4] = {hi, hi, lo, lo};
                const std::uint16_t* weights[4] = {wHi, wLo, wHi, wLo};
                amxTapRunPerTap(parts, weights, 4, C, C, O, M + k * tiles * O, O, static_cast<int>(tiles));
            } else if (ownProducts)
                K.tapRun(&v, 1, C, C, u, O, M + k * tiles * O, O, static_cast<int>(tiles));
            else
                blasSgemm()(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(tiles), O, C, 1.0f, v,
                            C, u, O, 0.0f, M + k * tiles * O, O);
        }
        K.winogradOutput(M, out, ti, tj0, tj1, tiles);
        const int x0 = 4 * tj0, x1 = std::min(in.w, 4 * tj1);
        for (int y = 4 * ti; y < std::min(in.h, 4 * ti + 4); ++y)
            if (moments.wants(y)) itemMoments[item].addBlock(K, out.pixel(y, x0), x1 - x0, O);
    });
    moments = Moments(O);
    for (const Moments& mm : itemMoments)
        moments.merge(mm);
    return out;
}

constexpr int kAmxStrip = 256;

Tensor runAmx(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
              const InputNorm* norm, const ConvLayer& L, PaddedBf16& padded, Moments& moments) {
    const int O = L.cout;
    Tensor out = cache.take(in.h, in.w, O);
    padded.fill(in, norm, pool);
    const int strips = ceilDiv(in.w, kAmxStrip);
    const std::int64_t items = static_cast<std::int64_t>(in.h) * strips;
    std::vector<Moments> itemMoments(items, Moments(O));
    // Each strip's sums go to a buffer of its thread that stays in the cache, and from there,
    // with their statistics taken, to the output past the cache.
    std::vector<std::unique_ptr<float[]>> strip(pool.size());
    pool.parallelFor(items, [&](std::int64_t item, int thread) {
        const int y = static_cast<int>(item / strips), x0 = static_cast<int>(item % strips) * kAmxStrip;
        const int n = std::min(kAmxStrip, in.w - x0);
        const std::uint16_t* taps[9];
        for (int t = 0; t < 9; ++t)
            taps[t] = padded.data() + (y + t / 3) * padded.rowStep() +
                      static_cast<std::ptrdiff_t>(x0 + t % 3) * in.c;
        if (!strip[thread]) strip[thread] = newFloats(static_cast<std::size_t>(kAmxStrip) * O);
        float* sums = strip[thread].get();
        amxTapRun(taps, 9, in.c, in.c, L.amx.data(), O, sums, O, n);
        if (moments.wants(y)) itemMoments[item].addBlock(K, sums, n, O);
        streamFloats(out.pixel(y, x0), sums, static_cast<std::size_t>(n) * O);
    });
    moments = Moments(O);
    for (const Moments& m : itemMoments)
        moments.merge(m);
    return out;
}

namespace {

// Items of the 9x9 layers on the tiles: output runs of at most kNineStrip pixels of a row.
constexpr int kNineStrip = 256;
// The input convolution reads, for each kernel row ky, the 9 pixels x 3 channels = 27
// values of a pixel's window straight from the padded input row, 32 values at a time (the
// 5 after them, the next pixels', meet zero weights).
constexpr int kInRowTaps = kInK * 3;

} // namespace

AmxWeights packInputTiles(const ConvLayer& L) {
    // For each kernel row ky, the rows (kx, c) of the weights' high parts and zeros up to 32;
    // then the same of the low parts.
    const int O = L.cout;
    const std::vector<float>& w = L.plans.front().w; // rows (ky, kx, c)
    std::vector<float> m(static_cast<std::size_t>(2) * kInK * 32 * O, 0.0f);
    for (int ky = 0; ky < kInK; ++ky)
        for (int k = 0; k < kInRowTaps; ++k)
            for (int o = 0; o < O; ++o) {
                const float v = w[(static_cast<std::size_t>(ky) * kInRowTaps + k) * O + o];
                const float hi = bf16Value(v);
                m[(static_cast<std::size_t>(ky) * 32 + k) * O + o] = hi;
                m[(static_cast<std::size_t>(kInK + ky) * 32 + k) * O + o] = v - hi;
            }
    return packAmxTaps(m.data(), 2 * kInK, 32, O);
}

Tensor runInputTiles(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
                     const ConvLayer& L, Moments& moments) {
    constexpr int pad = kInK / 2;
    const int O = L.cout;
    Tensor out = cache.take(in.h, in.w, O);
    // The input in bfloat16 with a border of `pad` zeros, in a fresh block (two values to a
    // float). The tiles' loop reads past a row's end into the next row: after the
    // last row come zeros for it (the last 32-pixel block reaches up to 31 pixels and 32
    // values further).
    const std::size_t rowLen = static_cast<std::size_t>(in.w + 2 * pad) * 3;
    const int paddedRows = in.h + 2 * pad;
    const std::size_t tail = 32 * 3 + 32;
    const std::unique_ptr<float[]> paddedBlock =
        newFloats((static_cast<std::size_t>(paddedRows) * rowLen + tail + 1) / 2);
    std::uint16_t* const padded = reinterpret_cast<std::uint16_t*>(paddedBlock.get());
    std::memset(padded + static_cast<std::size_t>(paddedRows) * rowLen, 0, tail * sizeof(std::uint16_t));
    pool.parallelFor(paddedRows, [&](std::int64_t r, int) {
        std::uint16_t* row = padded + static_cast<std::size_t>(r) * rowLen;
        const int y = static_cast<int>(r) - pad;
        if (y < 0 || y >= in.h) {
            std::memset(row, 0, rowLen * sizeof(std::uint16_t));
            return;
        }
        std::memset(row, 0, pad * 3 * sizeof(std::uint16_t));
        toBf16(in.pixel(y, 0), row + pad * 3, static_cast<std::size_t>(in.w) * 3);
        std::memset(row + rowLen - pad * 3, 0, pad * 3 * sizeof(std::uint16_t));
    });
    const int strips = ceilDiv(in.w, kNineStrip);
    const std::int64_t items = static_cast<std::int64_t>(in.h) * strips;
    std::vector<Moments> itemMoments(items, Moments(O));
    pool.parallelFor(items, [&](std::int64_t item, int) {
        const int y = static_cast<int>(item / strips), x0 = static_cast<int>(item % strips) * kNineStrip;
        const int n = std::min(kNineStrip, in.w - x0);
        // Kernel row ky of output pixel x0 + j starts at padded row y + ky, pixel x0 + j: one
        // pixel (3 values) from the next output pixel's. The high parts of the weights, then the
        // low ones, against the same rows.
        const std::uint16_t* taps[2 * kInK];
        for (int t = 0; t < 2 * kInK; ++t)
            taps[t] =
                padded + static_cast<std::size_t>(y + t % kInK) * rowLen + static_cast<std::size_t>(x0) * 3;
        amxTapRun(taps, 2 * kInK, 32, 3, L.amx.data(), O, out.pixel(y, x0), O, n);
        if (moments.wants(y)) itemMoments[item].addBlock(K, out.pixel(y, x0), n, O);
    });
    moments = Moments(O);
    for (const Moments& m : itemMoments)
        moments.merge(m);
    return out;
}

AmxWeights packOutputTiles(const ConvLayer& L) {
    // A (9 ky * 32 c) x 32 matrix, columns (kx, o) and five of zeros.
    constexpr int C = kOutIn, k = kOutK, cols = 32;
    std::vector<float> m(static_cast<std::size_t>(k) * C * cols, 0.0f);
    for (int ky = 0; ky < k; ++ky)
        for (int kx = 0; kx < k; ++kx)
            for (int o = 0; o < 3; ++o)
                for (int c = 0; c < C; ++c)
                    m[(static_cast<std::size_t>(ky) * C + c) * cols + kx * 3 + o] =
                        L.direct[((static_cast<std::size_t>(ky) * k + kx) * 3 + o) * C + c];
    return packAmxTaps(m.data(), k, C, cols);
}

Tensor runOutputTiles(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
                      const ConvLayer& L, const InputNorm* norm, Moments& moments) {
    constexpr int pad = kOutK / 2, C = kOutIn, cols = 32;
    if (in.c != C) throw GenError("the output convolution takes 32 channels");
    Tensor out = cache.take(in.h, in.w, 3);
    const int strips = ceilDiv(in.w, kNineStrip);
    const int sw = ceilDiv(in.w, strips);
    // Bands of rows: each reads its rows and `pad` more on either side, normalised and rounded.
    const int rows = std::max(1, std::min(16, ceilDiv(in.h, pool.size() * 4)));
    const int bands = ceilDiv(in.h, rows);
    const std::int64_t items = static_cast<std::int64_t>(bands) * strips;
    const std::size_t patchFloats = static_cast<std::size_t>(rows + 2 * pad) * (sw + 2 * pad) * C;
    struct Buffers {
        std::unique_ptr<float[]> sums;
        TileBuffer rounded;
    };
    std::vector<Buffers> buffers(pool.size());
    std::vector<Moments> itemMoments(items, Moments(3));
    pool.parallelFor(items, [&](std::int64_t item, int thread) {
        Buffers& b = buffers[thread];
        if (!b.sums) {
            b.sums = newFloats(static_cast<std::size_t>(sw + 2 * pad) * cols);
            // The tiles' loop reads up to 31 pixels past the last row's run.
            b.rounded = newTileBuffer(patchFloats + 32 * C);
        }
        const int y0 = static_cast<int>(item / strips) * rows, y1 = std::min(in.h, y0 + rows);
        const int x0 = static_cast<int>(item % strips) * sw, n = std::min(sw, in.w - x0);
        const int pw = n + 2 * pad, ph = y1 - y0 + 2 * pad;
        for (int r = 0; r < ph; ++r)
            copyPatchRowBf16(in, y0 - pad + r, x0 - pad, pw, norm,
                             b.rounded.get() + static_cast<std::size_t>(r) * pw * C, nullptr);
        float* sums = b.sums.get();
        for (int y = y0; y < y1; ++y) {
            const std::uint16_t* taps[kOutK];
            for (int ky = 0; ky < kOutK; ++ky)
                taps[ky] = b.rounded.get() + static_cast<std::size_t>(y - y0 + ky) * pw * C;
            amxTapRun(taps, kOutK, C, C, L.amx.data(), cols, sums, cols, pw);
            // Output pixel j adds column tap kx of the input pixel j + kx (patch columns).
            float* o = out.pixel(y, x0);
            for (int j = 0; j < n; ++j) {
                float s0 = 0, s1 = 0, s2 = 0;
                for (int kx = 0; kx < kOutK; ++kx) {
                    const float* v = sums + static_cast<std::size_t>(j + kx) * cols + kx * 3;
                    s0 += v[0];
                    s1 += v[1];
                    s2 += v[2];
                }
                o[3 * j] = s0;
                o[3 * j + 1] = s1;
                o[3 * j + 2] = s2;
            }
            if (moments.wants(y)) itemMoments[item].addBlock(K, o, n, 3);
        }
    });
    moments = Moments(3);
    for (const Moments& m : itemMoments)
        moments.merge(m);
    return out;
}

// Runs a direct-form convolution (rows computed by `rowsFn`) with `O` output channels.
Tensor runDirect(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in,
                 const std::vector<float>& w, int O, int k,
                 void (*rowsFn)(const Tensor&, const float*, Tensor&, int, int), const InputNorm* norm,
                 Moments& moments) {
    Tensor out = cache.take(in.h, in.w, O);
    // Normalised input is copied band by band, with the rows around the band, into a
    // band-sized tensor whose rows outside the picture are zero; taller bands copy fewer
    // rows twice.
    const int pad = k / 2;
    const int rows = std::max(1, std::min(norm ? 16 : 8, ceilDiv(in.h, pool.size() * 4)));
    const int bands = ceilDiv(in.h, rows);
    std::vector<Moments> bandMoments(bands, Moments(O));
    std::vector<Tensor> bandIn(pool.size()), bandOut(pool.size());
    pool.parallelFor(bands, [&](std::int64_t band, int thread) {
        const int y0 = static_cast<int>(band) * rows, y1 = std::min(in.h, y0 + rows);
        if (!norm) {
            rowsFn(in, w.data(), out, y0, y1);
        } else {
            if (!bandIn[thread].data) {
                bandIn[thread] = Tensor(rows + 2 * pad, in.w, in.c);
                bandOut[thread] = Tensor(rows + 2 * pad, in.w, O);
            }
            Tensor& src = bandIn[thread];
            Tensor& dst = bandOut[thread];
            src.h = dst.h = y1 - y0 + 2 * pad;
            for (int r = 0; r < src.h; ++r) {
                const int y = y0 - pad + r;
                if (y < 0 || y >= in.h)
                    std::memset(src.pixel(r, 0), 0, static_cast<std::size_t>(in.w) * in.c * sizeof(float));
                else
                    K.normCopy(in.pixel(y, 0), src.pixel(r, 0), in.w, in.c, norm->a.data(), norm->b.data(),
                               norm->relu);
            }
            rowsFn(src, w.data(), dst, pad, pad + y1 - y0);
            std::memcpy(out.pixel(y0, 0), dst.pixel(pad, 0),
                        static_cast<std::size_t>(y1 - y0) * in.w * O * sizeof(float));
        }
        const int s0 = std::max(y0, moments.rowsFrom), s1 = std::min(y1, moments.rowsTo);
        if (!moments.unwanted && s1 > s0)
            bandMoments[band].addBlock(K, out.pixel(s0, 0), static_cast<std::int64_t>(s1 - s0) * in.w, O);
    });
    moments = Moments(O);
    for (const Moments& m : bandMoments)
        moments.merge(m);
    return out;
}

} // namespace kanvo::gen
