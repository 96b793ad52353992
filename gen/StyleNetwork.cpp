// SPDX-License-Identifier: GPL-3.0-or-later
#include "StyleNetwork.h"

#include "AmxConv.h"
#include "Bf16Taps.h"
#include "BlasCore.h"
#include "CommandLine.h"
#include "GenError.h"
#include "NetworkKernels.h"
#include "NetworkLayers.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include <sys/mman.h>
#include <sys/resource.h>

// OpenBLAS starts its own worker threads when it is loaded; they spin for a while before
// they sleep. Every sgemm here runs on our own threads, so those workers are stopped.
// Weak: not every OpenBLAS build exports it.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace kanvo::gen {

namespace {

constexpr double kEpsilon = 1e-3;
// The items of runConv: at most kItemColumns output columns and kItemRows output rows,
// as many rows as keep the item's input patch within kPatchBytes, so that the patch stays
// in the second-level cache.
constexpr int kItemColumns = 256;
constexpr int kItemRows = 8;
constexpr std::size_t kPatchBytes = std::size_t(384) << 10;

// Per-channel mean and sum of squared deviations, merged block by block (Chan et al.),
// so the statistics of the whole picture come out of the tiles without a second pass.
struct Moments {
    double n = 0;
    std::vector<double> mean, m2;

    explicit Moments(int channels = 0) : mean(channels, 0.0), m2(channels, 0.0) {}

    void merge(const Moments& o) {
        if (o.n == 0) return;
        if (n == 0) {
            *this = o;
            return;
        }
        const double total = n + o.n;
        for (std::size_t c = 0; c < mean.size(); ++c) {
            const double delta = o.mean[c] - mean[c];
            mean[c] += delta * o.n / total;
            m2[c] += o.m2[c] + delta * delta * n * o.n / total;
        }
        n = total;
    }

    // Adds `pixels` rows of `channels` floats each.
    void addBlock(const NetworkKernels& K, const float* block, std::int64_t pixels, int channels) {
        Moments b(channels);
        b.n = static_cast<double>(pixels);
        K.blockMoments(block, pixels, channels, b.mean.data(), b.m2.data());
        merge(b);
    }
};

// One gathered sub-convolution: output grid point (i, j) reads the input rows
// i * stride + dy[t] and the columns j * stride + dx0 + u, u in [0, nx), and lands on
// output pixel (i * ostep + oy, j * ostep + ox). Weights are a K x O matrix with
// K = dy.size() * nx * cin, rows in (row tap, column tap, channel) order.
struct Plan {
    std::vector<int> dy;
    int dx0 = 0, nx = 0;
    int oy = 0, ox = 0;
    std::vector<float> w;
    std::vector<std::uint16_t> wBf16; // w packed by packBf16Pairs, when the layer runs in bf16
    std::vector<std::uint16_t> wAmx;  // w packed by packAmxTaps, when it runs on the tiles
};

int ceilDiv(int a, int b) {
    return (a + b - 1) / b;
}

} // namespace

struct StyleNetwork::Layer {
    std::string name;
    bool transposed = false;
    int stride = 1, k = 3, cin = 0, cout = 0;
    std::vector<Plan> plans;
    std::vector<float> scale, shift;
    std::vector<float> direct; // (ky, kx, o, c) for the 3-channel output convolution
    float* winograd = nullptr; // 36 matrices C x O: G g G^T of every 3x3 kernel (the network's block)
    // The plans' tap loops take bfloat16 inputs and sum in float (weights in Plan::wBf16, or
    // Plan::wAmx on the tiles).
    bool bf16 = false;
    // On the tiles with every value split into two bfloat16 parts, x = hi + lo: the products
    // hi*hi + hi*lo + lo*hi come within about 2^-16 of the float ones (Plan::wAmx holds the
    // weights' parts for the three products, taps in that order).
    bool split = false;
    std::vector<std::uint16_t> amx; // the weights as AMX tiles, when the layer runs on them
    std::string kernel;             // what computes the layer's products, for the profile
};

namespace {

// A fresh float block whose whole 2 MB pages are backed by transparent huge pages: one
// page fault instead of 512 when they are first written, and a far quicker release when
// the process ends. (The heap keeps freed blocks for reuse, so advice given once holds.)
std::unique_ptr<float[]> newFloats(std::size_t count) {
    auto block = std::make_unique_for_overwrite<float[]>(count);
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block.get());
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + count * sizeof(float)) & ~(kHugePage - 1);
    // Only advice: without huge pages the block works just the same.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    return block;
}

} // namespace

Tensor::Tensor(int height, int width, int channels)
    : h(height), w(width), c(channels), data(newFloats(static_cast<std::size_t>(height) * width * channels)) {
}

namespace {

using Layer = StyleNetwork::Layer;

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

// Whether a layer runs by Winograd F(4x4, 3x3).
bool usesWinograd(const LayerSpec& s) {
    return !s.transposed && s.stride == 1 && s.k == 3 && s.cout <= kWinogradMaxOut;
}

// `winograd`: room for the layer's 36 * cin * cout transformed weights when it runs by Winograd.
std::unique_ptr<Layer> makeLayer(const StyleModel& model, const std::string& conv, const std::string& norm,
                                 bool transposed, int stride, int k, int cin, int cout, bool bf16, bool tiles,
                                 bool split, float* winograd) {
    auto layer = std::make_unique<Layer>();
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
    } else if (cout == 3 && cin == kOutIn && k == kOutK) {
        layer->direct.resize(static_cast<std::size_t>(k) * k * cout * cin);
        std::size_t r = 0;
        for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
                for (int o = 0; o < cout; ++o)
                    for (int c = 0; c < cin; ++c)
                        layer->direct[r++] = weight(o, c, ky, kx);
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

// Hands out the tensors of one pass as parts of a few large blocks. Fresh memory costs a
// page fault per page on first write, as much as the arithmetic on the large tensors, so
// the blocks are written once and serve every later tensor: a tensor goes into the free
// range that fits it most closely (the network's sizes come back, and each residual tensor
// is a quarter of the full-size one, so a pass needs blocks for the input, the full-size
// and the half-size tensors only). A block that is wholly free and too small for a new
// tensor is released before a fresh block is made, which bounds the peak memory.
class TensorCache {
public:
    Tensor take(int h, int w, int c) {
        const std::size_t n = static_cast<std::size_t>(h) * w * c;
        Tensor t;
        t.h = h;
        t.w = w;
        t.c = c;
        Block* best = nullptr;
        std::size_t bestAt = 0, bestGap = 0;
        for (Block& b : blocks_) {
            // The gaps between the used ranges (kept sorted), and after the last one.
            std::size_t at = 0;
            auto consider = [&](std::size_t end) {
                if (end - at >= n && (!best || end - at < bestGap)) {
                    best = &b;
                    bestAt = at;
                    bestGap = end - at;
                }
            };
            for (const auto& [begin, size] : b.used) {
                consider(begin);
                at = begin + size;
            }
            consider(b.size);
        }
        if (!best) {
            std::erase_if(blocks_, [](const Block& b) { return b.used.empty(); });
            blocks_.push_back({std::shared_ptr<float[]>(newFloats(n)), n, {}});
            best = &blocks_.back();
            bestAt = 0;
        }
        best->used.emplace_back(bestAt, n);
        std::sort(best->used.begin(), best->used.end());
        t.data = std::shared_ptr<float[]>(best->floats, best->floats.get() + bestAt);
        return t;
    }

    void give(Tensor&& t) {
        for (Block& b : blocks_) {
            const float* p = t.data.get();
            if (p < b.floats.get() || p >= b.floats.get() + b.size) continue;
            const std::size_t at = static_cast<std::size_t>(p - b.floats.get());
            std::erase_if(b.used, [&](const auto& r) { return r.first == at; });
        }
        t = Tensor();
    }

    // Replaces `x` by `y`, keeping the memory of the old `x`.
    void replace(Tensor& x, Tensor&& y) {
        Tensor old = std::move(x);
        x = std::move(y);
        give(std::move(old));
    }

private:
    struct Block {
        std::shared_ptr<float[]> floats;
        std::size_t size;
        std::vector<std::pair<std::size_t, std::size_t>> used; // (offset, floats), sorted
    };
    std::vector<Block> blocks_;
};

// The instance norm of a layer's raw output, applied where the output is read: value
// a[c] * x + b[c] for channel c, then relu when asked.
struct InputNorm {
    std::vector<float> a, b;
    bool relu = false;
};

// Runs one convolution over the whole input and returns its raw output together with the
// output's per-channel moments. `norm`, when given, is applied to the input as it is read
// (the zero padding stays zero). The grid of output points is cut into items of a few rows
// and up to a few hundred columns; an item copies the input it reads into a padded patch
// (normalised, zeros outside the picture), so that its tap loops run without bounds checks
// on data that stays in the second-level cache. The taps are summed by bf16TapRun when the
// layer runs in bfloat16, else by the kernels' tapRun when `ownTaps`; otherwise the patch is
// gathered into rows for sgemm.
Tensor runConv(const NetworkKernels& K, bool ownTaps, ThreadPool& pool, TensorCache& cache, const Tensor& in,
               const Layer& L, const InputNorm* norm, Moments& moments) {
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
    Tensor out = cache.take(oh, ow, O);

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
    const int itemsDown = ceilDiv(gh, rows);
    const std::int64_t items = static_cast<std::int64_t>(itemsDown) * itemsAcross;
    const std::size_t itemPixels = static_cast<std::size_t>(rows) * cw;

    std::vector<std::unique_ptr<float[]>> patches(pool.size()), cols(pool.size());
    std::vector<std::unique_ptr<std::uint16_t[]>> patchesBf16(pool.size()), patchesLow(pool.size());
    std::vector<Moments> itemMoments(items, Moments(O));

    pool.parallelFor(items, [&](std::int64_t item, int thread) {
        if (!patches[thread]) {
            patches[thread] = newFloats(static_cast<std::size_t>(patchH) * patchW * C);
            if (!direct) cols[thread] = newFloats(itemPixels * kmax);
            // The tiles' loop reads up to 31 grid points past a run's end (their sums dropped).
            const std::size_t bf16Size =
                static_cast<std::size_t>(patchH) * patchW * C + static_cast<std::size_t>(32 * s + 4) * C;
            if (L.bf16 || L.split) patchesBf16[thread] = std::make_unique<std::uint16_t[]>(bf16Size);
            if (L.split) patchesLow[thread] = std::make_unique<std::uint16_t[]>(bf16Size);
        }
        float* patch = patches[thread].get();
        const int r0 = static_cast<int>(item / itemsAcross) * rows, r1 = std::min(gh, r0 + rows);
        const int c0 = static_cast<int>(item % itemsAcross) * cw, c1 = std::min(gw, c0 + cw);
        const int y0 = r0 * s - padTop + dyMin, x0 = c0 * s - padLeft + dxMin;
        const int ph = (r1 - 1 - r0) * s + dyMax - dyMin + 1, pw = (c1 - 1 - c0) * s + dxMax - dxMin + 1;
        for (int r = 0; r < ph; ++r) {
            float* dst = patch + static_cast<std::size_t>(r) * pw * C;
            const int y = y0 + r;
            const int lo = std::clamp(-x0, 0, pw), hi = std::clamp(in.w - x0, lo, pw);
            if (y < 0 || y >= in.h || hi == lo) {
                std::memset(dst, 0, static_cast<std::size_t>(pw) * C * sizeof(float));
                continue;
            }
            std::memset(dst, 0, static_cast<std::size_t>(lo) * C * sizeof(float));
            const float* src = in.pixel(y, x0 + lo);
            if (norm)
                K.normCopy(src, dst + static_cast<std::size_t>(lo) * C, hi - lo, C, norm->a.data(),
                           norm->b.data(), norm->relu);
            else
                std::memcpy(dst + static_cast<std::size_t>(lo) * C, src,
                            static_cast<std::size_t>(hi - lo) * C * sizeof(float));
            std::memset(dst + static_cast<std::size_t>(hi) * C, 0,
                        static_cast<std::size_t>(pw - hi) * C * sizeof(float));
        }
        // The patch's floats of tap (row ty, column tx) for the grid point (i, c0).
        auto at = [&](int i, int ty, int tx) {
            return patch +
                   (static_cast<std::size_t>(i * s + ty - padTop - y0) * pw + (c0 * s + tx - padLeft - x0)) *
                       C;
        };
        const int n = c1 - c0;
        // In bfloat16 the tap loops read a rounded copy of the patch.
        std::uint16_t* patchBf16 = L.bf16 || L.split ? patchesBf16[thread].get() : nullptr;
        std::uint16_t* patchLow = L.split ? patchesLow[thread].get() : nullptr;
        if (patchLow)
            splitBf16(patch, patchBf16, patchLow, static_cast<std::size_t>(ph) * pw * C);
        else if (patchBf16)
            toBf16(patch, patchBf16, static_cast<std::size_t>(ph) * pw * C);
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
                    float* target = out.pixel(i * ostep + p.oy, c0 * ostep + p.ox);
                    if (!p.wAmx.empty())
                        amxTapRun(taps, t, C, static_cast<std::ptrdiff_t>(s) * C, p.wAmx.data(), O, target,
                                  static_cast<std::ptrdiff_t>(ostep) * O, n);
                    else
                        bf16TapRun(taps, t, C, static_cast<std::ptrdiff_t>(s) * C, p.wBf16.data(), O, target,
                                   static_cast<std::ptrdiff_t>(ostep) * O, n);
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
                             out.pixel(i * ostep + p.oy, c0 * ostep + p.ox),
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
                float* target = out.pixel(i * ostep + p.oy, c0 * ostep + p.ox);
                const std::size_t first = static_cast<std::size_t>(i - r0) * n * depth;
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, O, depth, 1.0f, colBuf + first,
                            depth, p.w.data(), O, 0.0f, target, ostep * O);
            }
        }
        for (int y = r0 * ostep; y < r1 * ostep; ++y)
            itemMoments[item].addBlock(K, out.pixel(y, c0 * ostep), static_cast<std::int64_t>(n) * ostep, O);
    });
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
                   const Tensor& in, const Layer& L, Moments& moments) {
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

    pool.parallelFor(items, [&](std::int64_t item, int thread) {
        if (!vbuf[thread]) {
            vbuf[thread] = newFloats(36 * maxTiles * C);
            mbuf[thread] = newFloats(36 * maxTiles * O);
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
            if (ownProducts)
                K.tapRun(&v, 1, C, C, u, O, M + k * tiles * O, O, static_cast<int>(tiles));
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(tiles), O, C, 1.0f, v,
                            C, u, O, 0.0f, M + k * tiles * O, O);
        }
        K.winogradOutput(M, out, ti, tj0, tj1, tiles);
        const int x0 = 4 * tj0, x1 = std::min(in.w, 4 * tj1);
        for (int y = 4 * ti; y < std::min(in.h, 4 * ti + 4); ++y)
            itemMoments[item].addBlock(K, out.pixel(y, x0), x1 - x0, O);
    });
    moments = Moments(O);
    for (const Moments& mm : itemMoments)
        moments.merge(mm);
    return out;
}

// The bfloat16 copy of a layer's input with a border of zeros, as the AMX loops read it:
// one row and one column before, one row after, and after each row enough zero pixels for
// the last 32-pixel block. Its memory comes from the pass's tensors (the full-size ones are
// free while the residual blocks run), so it touches no fresh pages.
class PaddedBf16 {
public:
    explicit PaddedBf16(TensorCache& cache) : cache_(cache) {}
    ~PaddedBf16() {
        if (block_.data) cache_.give(std::move(block_));
    }
    PaddedBf16(const PaddedBf16&) = delete;
    PaddedBf16& operator=(const PaddedBf16&) = delete;

    void fill(const Tensor& in, ThreadPool& pool) {
        h_ = in.h + 2;
        c_ = in.c;
        rowStep_ = (static_cast<std::ptrdiff_t>((in.w + 31) / 32) * 32 + 2) * c_;
        // Two bfloat16 values per float of the block.
        const int floatsPerRow = static_cast<int>((rowStep_ + 1) / 2);
        if (block_.h != h_ || block_.w != floatsPerRow) {
            if (block_.data) cache_.give(std::move(block_));
            block_ = cache_.take(h_, floatsPerRow, 1);
        }
        std::uint16_t* base = data();
        pool.parallelFor(h_, [&](std::int64_t r, int) {
            std::uint16_t* row = base + r * rowStep_;
            const int y = static_cast<int>(r) - 1;
            if (y < 0 || y >= in.h) {
                std::memset(row, 0, static_cast<std::size_t>(rowStep_) * sizeof(std::uint16_t));
                return;
            }
            std::memset(row, 0, static_cast<std::size_t>(c_) * sizeof(std::uint16_t));
            const std::size_t n = static_cast<std::size_t>(in.w) * c_;
            toBf16(in.pixel(y, 0), row + c_, n);
            std::memset(row + c_ + n, 0,
                        (static_cast<std::size_t>(rowStep_) - c_ - n) * sizeof(std::uint16_t));
        });
    }
    std::uint16_t* data() { return reinterpret_cast<std::uint16_t*>(block_.data.get()); }
    std::ptrdiff_t rowStep() const { return rowStep_; }

private:
    TensorCache& cache_;
    Tensor block_;
    int h_ = 0, c_ = 0;
    std::ptrdiff_t rowStep_ = 0;
};

// A stride-1 3x3 convolution on the AMX tiles, in strips of up to kAmxStrip pixels of a row.
constexpr int kAmxStrip = 256;

Tensor runAmx(const NetworkKernels& K, ThreadPool& pool, TensorCache& cache, const Tensor& in, const Layer& L,
              PaddedBf16& padded, Moments& moments) {
    const int O = L.cout;
    Tensor out = cache.take(in.h, in.w, O);
    padded.fill(in, pool);
    const int strips = ceilDiv(in.w, kAmxStrip);
    const std::int64_t items = static_cast<std::int64_t>(in.h) * strips;
    std::vector<Moments> itemMoments(items, Moments(O));
    pool.parallelFor(items, [&](std::int64_t item, int) {
        const int y = static_cast<int>(item / strips), x0 = static_cast<int>(item % strips) * kAmxStrip;
        const int n = std::min(kAmxStrip, in.w - x0);
        const std::uint16_t* taps[9];
        for (int t = 0; t < 9; ++t)
            taps[t] = padded.data() + (y + t / 3) * padded.rowStep() +
                      static_cast<std::ptrdiff_t>(x0 + t % 3) * in.c;
        amxTapRun(taps, 9, in.c, in.c, L.amx.data(), O, out.pixel(y, x0), O, n);
        itemMoments[item].addBlock(K, out.pixel(y, x0), n, O);
    });
    moments = Moments(O);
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
        bandMoments[band].addBlock(K, out.pixel(y0, 0), static_cast<std::int64_t>(y1 - y0) * in.w, O);
    });
    moments = Moments(O);
    for (const Moments& m : bandMoments)
        moments.merge(m);
    return out;
}

// Per-channel factors a, b so that the normalized value is a * x + b.
void normCoefficients(const Layer& L, const Moments& m, std::vector<float>& a, std::vector<float>& b) {
    const int O = L.cout;
    a.resize(O);
    b.resize(O);
    for (int c = 0; c < O; ++c) {
        const double var = m.n > 0 ? m.m2[c] / m.n : 0.0;
        const double f = L.scale[c] / std::sqrt(var + kEpsilon);
        a[c] = static_cast<float>(f);
        b[c] = static_cast<float>(L.shift[c] - f * m.mean[c]);
    }
}

InputNorm normOf(const Layer& L, const Moments& m, bool relu) {
    InputNorm n;
    normCoefficients(L, m, n.a, n.b);
    n.relu = relu;
    return n;
}

// x = n(x) in place, or with `skip`: skip += n(x) (relu not applied).
void applyNorm(const NetworkKernels& K, ThreadPool& pool, Tensor& x, const InputNorm& n, Tensor* skip) {
    const int C = x.c;
    const std::int64_t pixels = static_cast<std::int64_t>(x.h) * x.w;
    const std::int64_t chunk = std::max<std::int64_t>(1, (1 << 16) / C);
    pool.parallelFor((pixels + chunk - 1) / chunk, [&](std::int64_t part, int) {
        const std::int64_t p0 = part * chunk, p1 = std::min(pixels, p0 + chunk);
        K.normRows(x.data.get() + p0 * C, skip ? skip->data.get() + p0 * C : nullptr, p1 - p0, C, n.a.data(),
                   n.b.data(), n.relu);
    });
}

// Mirror index for reflect padding (the edge pixel is not repeated).
int mirror(int i, int n) {
    if (n == 1) return 0;
    const int period = 2 * (n - 1);
    i %= period;
    return i < n ? i : period - i;
}

// With KANVO_GEN_PROFILE set (and not "0"), each layer's time and arithmetic rate go to
// standard error: the rate counts the multiply-adds of the direct form, whichever form runs.
class LayerProfile {
public:
    LayerProfile() : on_(environmentSwitch("KANVO_GEN_PROFILE")) {}
    bool on() const { return on_; }
    void start() {
        if (!on_) return;
        t0_ = std::chrono::steady_clock::now();
        cpu0_ = cpuSeconds();
    }
    // `pixels`: output pixels (input pixels for a transposed layer).
    void done(const LayerSpec& l, std::int64_t pixels, const std::string& kernel) {
        if (!on_) return;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        const double cpu = cpuSeconds() - cpu0_;
        const double flop = 2.0 * static_cast<double>(l.macsPerPixel()) * static_cast<double>(pixels);
        total_ += s;
        cpuTotal_ += cpu;
        flop_ += flop;
        std::fprintf(stderr, "profile: %-11s %dx%d%s %3d->%-3d %8.1f ms %7.1f GFLOP/s %8.1f ms cpu  %s\n",
                     l.conv, l.k, l.k, l.transposed ? "T" : (l.stride == 2 ? "/2" : "  "), l.cin, l.cout,
                     s * 1e3, flop / s * 1e-9, cpu * 1e3, kernel.c_str());
    }
    void finish(int width, int height, const std::string& path) {
        if (!on_) return;
        std::fprintf(stderr, "profile: path %s\n", path.c_str());
        std::fprintf(stderr, "profile: blas library kernels %s\n", blasCoreName().c_str());
        std::fprintf(stderr, "profile: network %dx%d %8.1f ms %7.1f GFLOP/s %8.1f ms cpu\n", width, height,
                     total_ * 1e3, flop_ / total_ * 1e-9, cpuTotal_ * 1e3);
    }

private:
    // Processor time of the whole process, user and system (page faults show up there):
    // on a busy machine it tells the work done apart from the waiting.
    static double cpuSeconds() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    }

    bool on_ = false;
    std::chrono::steady_clock::time_point t0_;
    double cpu0_ = 0;
    double total_ = 0, flop_ = 0, cpuTotal_ = 0;
};

// The layers whose tap loops run in bfloat16 when the processor has it. Measured against the
// float path on the reference pictures and on full-HD photographs: the two transposed
// convolutions stay within a grey level or two. The stride-2 convolutions stay in float: in
// bfloat16 (on the tiles, with the residual blocks there too) conv3 alone moves scream by
// up to 10 levels and both move mathura by 9, with 0.13 % of its values more than 2 off.
bool runsInBf16(const LayerSpec& l) {
    return l.transposed;
}

// The layers that run on the AMX tiles when the processor has them and the products run in
// bfloat16: the residual convolutions but the first, 2.3x faster than the float Winograd
// form at 1920x1080 (about 60 against 135 ms of processor time each), and the transposed
// ones (bfloat16 already; 61 and 91 against 217 and 234 ms with the AVX-512 BF16 tap loops).
// Measured against the float path on a full-HD picture with grain, for every shipped style:
// all ten residual convolutions in bfloat16 move scream by up to 8 levels and mathura by 7
// (0.01 % of its values more than 2 off); with the first one in float, 7 and 4.
bool runsOnTiles(const LayerSpec& l) {
    return (usesWinograd(l) && std::string_view(l.conv) != "res1.conv1") || runsInBf16(l);
}

// The layers that run on the tiles with their values split in two bfloat16 parts (three
// products instead of one, close to the rounding of float): conv3, 120 against 171-190 ms
// of processor time at 1920x1080. conv2 gains nothing measurable: its time goes to the first
// write of its large output.
bool runsSplitOnTiles(const LayerSpec& l) {
    return std::string_view(l.conv) == "conv3";
}
} // namespace

void runBlasOnCallingThreads() {
    openblas_set_num_threads(1);
    if (blas_thread_shutdown_) blas_thread_shutdown_();
}

namespace {

Isa resolveIsa(Isa isa) {
    if (isa == Isa::Auto) {
        const char* v = std::getenv("KANVO_GEN_ISA");
        const std::string forced = v ? v : "";
        isa = forced == "plain"    ? Isa::Plain
              : forced == "avx2"   ? Isa::Avx2
              : forced == "avx512" ? Isa::Avx512
                                   : bestIsa();
    }
    if (!cpuHas(isa))
        throw GenError(std::string("this processor lacks ") +
                       (isa == Isa::Avx512 ? "avx512f" : "avx2 and fma"));
    return isa;
}

Precision resolvePrecision(Precision precision, Isa isa) {
    if (precision == Precision::Auto)
        return !environmentSwitch("KANVO_GEN_FP32") && isa == Isa::Avx512 && cpuHasBf16() ? Precision::Bf16
                                                                                          : Precision::Fp32;
    if (precision == Precision::Bf16 && (!cpuHasBf16() || isa != Isa::Avx512))
        throw GenError("bfloat16 products need the AVX-512 loops on a processor with avx512_bf16");
    return precision;
}

} // namespace

StyleNetwork::StyleNetwork(const StyleModel& model, NetworkPath path)
    : isa_(resolveIsa(path.isa)), precision_(resolvePrecision(path.precision, isa_)),
      tiles_(precision_ == Precision::Bf16 && path.tiles && !environmentSwitch("KANVO_GEN_NO_TILES") &&
             amxUsable()),
      pool_(std::make_unique<ThreadPool>()) {
    runBlasOnCallingThreads();
    // The AVX-512 loops never call the library; the AVX2 loops leave the products to it
    // (measured 5-15 % faster there) unless it runs kernels below AVX2 on this processor.
    const std::string blasCore = blasCoreName();
    ownProducts_ = isa_ == Isa::Avx512 || (isa_ == Isa::Avx2 && !blasCoreHasAvx2(blasCore));
    const char* isaName = isa_ == Isa::Avx512 ? "avx512" : isa_ == Isa::Avx2 ? "avx2" : "plain";
    const std::string blas = "sgemm (OpenBLAS " + blasCore + ")";
    // The Winograd weights (four times the size of the kernels) share one block, so that
    // fresh memory is faulted in by the huge page.
    std::vector<std::size_t> at(kNetworkLayers.size());
    std::size_t winogradFloats = 0;
    for (std::size_t i = 0; i < kNetworkLayers.size(); ++i) {
        const LayerSpec& s = kNetworkLayers[i];
        at[i] = winogradFloats;
        if (usesWinograd(s) && !(tiles_ && runsOnTiles(s)))
            winogradFloats += 36 * static_cast<std::size_t>(s.cin) * s.cout;
    }
    winogradWeights_ = newFloats(winogradFloats);
    // The weights of the layers are rearranged in parallel.
    layers_.resize(kNetworkLayers.size());
    std::vector<std::exception_ptr> errors(kNetworkLayers.size());
    pool_->parallelFor(static_cast<std::int64_t>(kNetworkLayers.size()), [&](std::int64_t i, int) {
        const LayerSpec& s = kNetworkLayers[i];
        try {
            layers_[i] = makeLayer(
                model, s.conv, s.norm, s.transposed, s.stride, s.k, s.cin, s.cout,
                precision_ == Precision::Bf16 && runsInBf16(s),
                tiles_ && (runsOnTiles(s) || runsSplitOnTiles(s)), tiles_ && runsSplitOnTiles(s),
                usesWinograd(s) && !(tiles_ && runsOnTiles(s)) ? winogradWeights_.get() + at[i] : nullptr);
            Layer& L = *layers_[i];
            // On the tiles a residual convolution takes its weights as tiles, not transformed.
            if (tiles_ && runsOnTiles(s) && usesWinograd(s)) {
                L.amx = packAmxWeights(model.weights(std::string(s.conv) + ".weight").toVector().data(),
                                       s.cout, s.cin);
                L.kernel = "amx bf16 tiles";
            } else if (L.split) {
                L.kernel = "amx bf16 tiles, split (near float)";
            } else if (L.bf16) {
                L.kernel = L.plans.front().wAmx.empty() ? "taps avx512_bf16" : "amx bf16 tiles";
            } else if (L.winograd) {
                L.kernel = std::string("winograd ") + (ownProducts_ ? isaName : blas.c_str());
            } else if (s.k == 9) {
                L.kernel = std::string("direct ") + isaName;
            } else {
                L.kernel = ownProducts_ ? std::string("taps ") + isaName : "im2col " + blas;
            }
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

StyleNetwork::~StyleNetwork() = default;

std::string StyleNetwork::pathName() const {
    const char* isa = isa_ == Isa::Avx512 ? "avx512" : isa_ == Isa::Avx2 ? "avx2" : "plain";
    return std::string(isa) + (precision_ == Precision::Bf16 ? " with avx512_bf16 products" : " float") +
           (tiles_ ? " and amx tiles" : "");
}

RgbImage StyleNetwork::stylize(const RgbImage& input,
                               const std::function<void(const std::string&)>& stage) const {
    if (input.width < 1 || input.height < 1) throw GenError("empty picture");
    ThreadPool& pool = *pool_;
    const NetworkKernels& K = networkKernels(isa_);

    const int H = input.height, W = input.width;
    const int H4 = ceilDiv(H, 4) * 4, W4 = ceilDiv(W, 4) * 4;
    TensorCache cache;
    Tensor x = cache.take(H4, W4, 3);
    for (int y = 0; y < H4; ++y) {
        const std::uint8_t* src = input.pixels.data() + static_cast<std::size_t>(mirror(y, H)) * W * 3;
        float* dst = x.pixel(y, 0);
        for (int xx = 0; xx < W4; ++xx) {
            const std::uint8_t* s = src + mirror(xx, W) * 3;
            dst[3 * xx] = s[0];
            dst[3 * xx + 1] = s[1];
            dst[3 * xx + 2] = s[2];
        }
    }

    Moments m;
    LayerProfile profile;
    std::size_t li = 0;
    // The instance norm of x that its next reader applies as it reads (conv2, conv3, deconv2
    // and conv4 read their input normalised; the residual blocks need it in place).
    std::optional<InputNorm> pending;
    auto convNormRelu = [&](const std::string& label, bool inPlace) {
        const Layer& L = *layers_[li];
        profile.start();
        const std::int64_t inPixels = static_cast<std::int64_t>(x.h) * x.w;
        cache.replace(x, runConv(K, ownProducts_, pool, cache, x, L, pending ? &*pending : nullptr, m));
        pending = normOf(L, m, true);
        if (inPlace) {
            applyNorm(K, pool, x, *pending, nullptr);
            pending.reset();
        }
        profile.done(kNetworkLayers[li], L.transposed ? inPixels : static_cast<std::int64_t>(x.h) * x.w,
                     layers_[li]->kernel);
        ++li;
        stage(label);
    };
    {
        const Layer& L = *layers_[li];
        profile.start();
        cache.replace(
            x, runDirect(K, pool, cache, x, L.plans.front().w, L.cout, L.k, K.inputConvRows, nullptr, m));
        pending = normOf(L, m, true);
        profile.done(kNetworkLayers[li], static_cast<std::int64_t>(x.h) * x.w, layers_[li]->kernel);
        ++li;
        stage("conv1 9x9 done");
    }
    convNormRelu("conv2 stride 2 done", false);
    convNormRelu("conv3 stride 2 done", true);
    std::optional<PaddedBf16> padded;
    if (tiles_) padded.emplace(cache);
    for (int r = 1; r <= 5; ++r) {
        const Layer& L1 = *layers_[li];
        const Layer& L2 = *layers_[li + 1];
        const std::int64_t pixels = static_cast<std::int64_t>(x.h) * x.w;
        profile.start();
        Tensor t = L1.amx.empty() ? runWinograd(K, ownProducts_, pool, cache, x, L1, m)
                                  : runAmx(K, pool, cache, x, L1, *padded, m);
        applyNorm(K, pool, t, normOf(L1, m, true), nullptr);
        profile.done(kNetworkLayers[li], pixels, layers_[li]->kernel);
        ++li;
        profile.start();
        cache.replace(t, L2.amx.empty() ? runWinograd(K, ownProducts_, pool, cache, t, L2, m)
                                        : runAmx(K, pool, cache, t, L2, *padded, m));
        applyNorm(K, pool, t, normOf(L2, m, false), &x);
        cache.give(std::move(t));
        profile.done(kNetworkLayers[li], pixels, layers_[li]->kernel);
        ++li;
        stage("residual block " + std::to_string(r) + " done");
    }
    padded.reset();
    convNormRelu("deconv1 done", false);
    convNormRelu("deconv2 done", false);

    const Layer& last = *layers_[li];
    profile.start();
    cache.replace(x, runDirect(K, pool, cache, x, last.direct, 3, last.k, K.outputConvRows,
                               pending ? &*pending : nullptr, m));
    std::vector<float> a, b;
    normCoefficients(last, m, a, b);
    profile.done(kNetworkLayers[li], static_cast<std::int64_t>(x.h) * x.w, layers_[li]->kernel);
    ++li;
    stage("conv4 9x9 done");

    RgbImage out;
    out.width = W;
    out.height = H;
    out.pixels.resize(static_cast<std::size_t>(W) * H * 3);
    float a48[48], b48[48];
    for (int k = 0; k < 48; ++k) {
        a48[k] = a[k % 3];
        b48[k] = b[k % 3];
    }
    pool.parallelFor(H, [&](std::int64_t y, int) {
        K.outputBytes(x.pixel(static_cast<int>(y), 0),
                      out.pixels.data() + static_cast<std::size_t>(y) * W * 3, W * 3, a48, b48);
    });
    profile.finish(W, H, pathName());
    stage("output mapped to RGB");
    return out;
}

} // namespace kanvo::gen
