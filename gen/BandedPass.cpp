// SPDX-License-Identifier: GPL-3.0-or-later
// The banded pass: the network over bands of rows, for pictures whose whole-picture pass
// would not fit the memory budget.
//
// Every layer is local except instance norm, whose statistics are sums over the whole
// picture. So each layer runs band by band over its whole input, its output kept whole (in
// memory or in a scratch file) and its statistics summed over the bands; the next layer
// reads bands of it with a few rows more above and below (its kernel's reach), normalised
// with the finished statistics. The rows a band computes from its extra rows are wrong at
// the band's cut edges (the kernels pad there with zeros) and are dropped. Two full-size
// outputs are never kept: conv1's and deconv2's (32 floats a pixel). A statistics pass runs
// each of them once for its statistics alone; then they are computed again band by band
// inside the next layer's bands.

#include "AmxConv.h"
#include "Convolution.h"
#include "GenError.h"
#include "MemoryBudget.h"
#include "NetworkKernels.h"
#include "NetworkLayers.h"
#include "Normalisation.h"
#include "RowStore.h"
#include "StyleNetwork.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace kanvo::gen {

namespace {

// The input rows layer L needs for its output rows [o0, o1), clipped to its input's `inH`
// rows, and the output row that the first row of the band's output is.
struct Window {
    int in0, in1, out0;
};

Window inputWindow(const ConvLayer& L, int inH, int o0, int o1) {
    if (L.transposed) {
        // Output row y = 2i + ky (ky 0..2) gathers input rows y/2 - 1 and y/2.
        const int in0 = std::max(0, o0 / 2 - 1);
        return {in0, std::min(inH, (o1 + 1) / 2 + 1), 2 * in0};
    }
    if (L.stride == 2) {
        // Output row i reads rows 2i..2i+2. An even band starting on an even row is padded
        // like the whole input (nothing above, one row below), so its rows line up.
        return {2 * o0, std::min(inH, 2 * o1 + 2), o0};
    }
    // The Winograd loops cut their input into tiles of 4 rows from its first row: there a
    // band that starts on a multiple of 4 rounds exactly as the whole picture does.
    const int reach = L.k / 2;
    const bool winograd = L.k == 3 && L.amx.empty();
    const int in0 = std::max(0, winograd ? (o0 - reach) / 4 * 4 : o0 - reach);
    return {in0, std::min(inH, o1 + reach), in0};
}

// The outputs the pass keeps whole: conv2's (later deconv1's) at half size, three at
// quarter size for the residual blocks, and conv4's three channels; at most 96 bytes a
// pixel at once.
std::int64_t keptBytes(std::int64_t pixels) {
    return 96 * pixels;
}
// The picture in and out, 8 bits a channel.
std::int64_t pictureBytes(std::int64_t pixels) {
    return 6 * pixels;
}

// Rows of some layer's raw output (or of the picture): rows [y0, y1) in a tensor of the cache.
using RowSource = std::function<Tensor(int y0, int y1)>;

// Says how far the pass has come at every tenth of its work (counted in multiply-adds).
class WorkMeter {
public:
    WorkMeter(double total, const std::function<void(const std::string&)>& stage)
        : total_(total), stage_(stage) {}
    void add(double work) {
        done_ += work;
        const int tenth = static_cast<int>(done_ / total_ * 10);
        while (said_ < std::min(tenth, 9)) {
            ++said_;
            stage_("banded pass " + std::to_string(said_ * 10) + "% done");
        }
    }

private:
    double total_, done_ = 0;
    int said_ = 0;
    const std::function<void(const std::string&)>& stage_;
};

} // namespace

StyleNetwork::Plan StyleNetwork::plan(int width, int height) const {
    const std::int64_t H4 = ceilDiv(height, 4) * 4, W4 = ceilDiv(width, 4) * 4, P = H4 * W4;
    Plan p;
    p.banded = P > kMaxWholePassPixels || wholePassBytes(P) > memoryBudget_;
    if (!p.banded) return p;
    // A full-size band of conv1's or deconv2's output holds 32 floats a pixel, read,
    // normalised and convolved: about 400 bytes a pixel of band with the kernels' own.
    const std::int64_t bandRowBytes = 400 * W4;
    p.keptInMemory = keptBytes(P) + pictureBytes(P) + kProgramBytes + 32 * bandRowBytes <= memoryBudget_;
    // At least a quarter of the budget goes to the bands, also when the pictures in and out
    // take more than the rest (beyond about 170 megapixels): narrower bands would cost more
    // time in their overlaps than they save in memory.
    const std::int64_t bandBudget =
        std::max(memoryBudget_ / 4,
                 memoryBudget_ - (p.keptInMemory ? keptBytes(P) : 0) - pictureBytes(P) - kProgramBytes);
    // Multiples of 16 rows: a band of the quarter-size layers is a multiple of 4 rows.
    const std::int64_t rows = std::min(bandBudget / bandRowBytes, H4 + 15) / 16 * 16;
    p.rows = static_cast<int>(std::max<std::int64_t>(16, rows));
    return p;
}

RgbImage StyleNetwork::stylizeInBands(const RgbImage& input, const Plan& plan, const Stage& stage) const {
    const NetworkKernels& K = networkKernels(isa_);
    ThreadPool& pool = *pool_;
    const auto started = std::chrono::steady_clock::now();
    const int H = input.height, W = input.width;
    const int H4 = ceilDiv(H, 4) * 4, W4 = ceilDiv(W, 4) * 4;
    const std::int64_t P = std::int64_t{H4} * W4;
    const int H2 = H4 / 2, W2 = W4 / 2, Hq = H4 / 4, Wq = W4 / 4;
    const int rows = plan.rows;
    const std::int64_t kept = keptBytes(P);

    std::optional<ScratchFolder> folder;
    if (!plan.keptInMemory) {
        folder.emplace();
        const std::int64_t free = folder->freeBytes();
        if (free < kept)
            throw GenError("not enough free disk space for the scratch files in " + folder->path() + ": " +
                           sizeText(kept) + " needed for a " + std::to_string(W) + "x" + std::to_string(H) +
                           " picture, " + sizeText(free) + " free");
    }
    // Two spaces serve every kept output in turn: 64 bytes a pixel for conv2's output, then
    // a residual block's two, then deconv1's; 32 for the residual blocks' input, then conv4's.
    const std::int64_t halfBytes = RowStore::bytes(H2, W2, 64), quarterBytes = RowStore::bytes(Hq, Wq, 128);
    auto newSpace = [&](std::int64_t bytes) {
        return folder ? std::make_unique<StoreSpace>(*folder, bytes) : std::make_unique<StoreSpace>(bytes);
    };
    const auto wide = newSpace(std::max(halfBytes, 2 * quarterBytes)),
               narrow = newSpace(std::max(quarterBytes, RowStore::bytes(H4, W4, 3)));
    // In files, the pages of the mapped files this process touched are let go after each band.
    auto releaseMapped = [&] {
        wide->release();
        narrow->release();
    };

    TensorCache cache;
    // The work of each layer application (multiply-adds), for the progress lines: conv1 and
    // deconv2 run twice.
    auto work = [&](std::size_t li, std::int64_t outPixels) {
        const LayerSpec& l = kNetworkLayers[li];
        return static_cast<double>(l.macsPerPixel()) *
               static_cast<double>(l.transposed ? outPixels / 4 : outPixels);
    };
    double total = 0;
    for (std::size_t li = 0; li < kNetworkLayers.size(); ++li) {
        const std::int64_t pixels = li == 0 || li >= 14 ? P : li == 1 || li == 13 ? P / 4 : P / 16;
        total += work(li, pixels) * (li == 0 || li == 14 ? 2 : 1);
    }
    WorkMeter meter(total, stage);

    // Raw output rows [o0, o1) of layer li, its input rows taken from `source` (raw, of
    // `inH` rows) and normalised by `norm` when given; their statistics go to `m` when given.
    auto band = [&](std::size_t li, int inH, const RowSource& source, const InputNorm* norm, int o0, int o1,
                    Moments* m = nullptr) {
        const ConvLayer& L = *layers_[li];
        const Window win = inputWindow(L, inH, o0, o1);
        Tensor in = source(win.in0, win.in1);
        // The kernels that take a norm apply it as they read; the others read their input
        // normalised.
        const bool normOnRead = readsNormalised(li);
        if (norm && !normOnRead) {
            // Normalised into a tensor of its own: `in` may be a store's own rows.
            Tensor normed = cache.take(in.h, in.w, in.c);
            copyNormalised(K, pool, in, *norm, normed);
            cache.give(std::move(in));
            in = std::move(normed);
        }
        // The kernels gather the statistics of the band's own rows only, not of the rows
        // computed from its extra rows.
        if (m) {
            m->rowsFrom = o0 - win.out0;
            m->rowsTo = o1 - win.out0;
        }
        Tensor out = runLayer(li, in, normOnRead ? norm : nullptr, cache, m);
        cache.give(std::move(in));
        meter.add(work(li, std::int64_t{o1 - o0} * out.w));
        // The rows kept, in place: a tensor sharing the output's memory.
        Tensor kept = out;
        kept.h = o1 - o0;
        kept.data = std::shared_ptr<float[]>(out.data, out.pixel(o0 - win.out0, 0));
        return kept;
    };
    // Runs `fn(o0, o1)` over bands of `bandRows` rows covering [0, h).
    auto forBands = [](int h, int bandRows, const std::function<void(int, int)>& fn) {
        for (int y = 0; y < h; y += bandRows)
            fn(y, std::min(h, y + bandRows));
    };
    // Layer li over all its output rows into `store` (when given), returning its statistics.
    auto runInto = [&](std::size_t li, int inH, int outH, int bandRows, const RowSource& source,
                       const InputNorm* norm, RowStore* store) {
        Moments m(layers_[li]->cout);
        forBands(outH, bandRows, [&](int o0, int o1) {
            Moments bandMoments(layers_[li]->cout);
            Tensor out = band(li, inH, source, norm, o0, o1, &bandMoments);
            m.merge(bandMoments);
            if (store) store->write(o0, out);
            cache.give(std::move(out));
            releaseMapped();
        });
        return m;
    };
    auto fromStore = [&](const RowStore& s) -> RowSource {
        return [&s](int y0, int y1) { return s.read(y0, y1); };
    };
    // The rows of the residual blocks' input x as the next reader takes them, brought up to
    // date first where they are not yet: x = n(x) before the first block, x = x + n(u) after
    // each block. The readers take overlapping windows in order down the picture, so each row
    // is updated (and written back) once, as the first window that reaches it is read.
    struct XUpdate {
        const InputNorm* xn = nullptr; // x = xn(x), or
        const InputNorm* un = nullptr; // x = x + un(u)
        int done = 0;                  // rows [0, done) are up to date
    };
    auto updatedRows = [&](RowStore& x, const RowStore& u, XUpdate& up) -> RowSource {
        return [&x, &u, &up, &K, &pool](int y0, int y1) {
            if (y0 > up.done) throw GenError("internal error: rows of the residual input skipped");
            // Rows [done, y1) of x, updated in place.
            if (y1 > up.done) {
                Tensor rows = x.read(up.done, y1);
                if (up.xn) applyNorm(K, pool, rows, *up.xn, nullptr);
                if (up.un) {
                    Tensor ub = u.read(up.done, y1);
                    applyNorm(K, pool, ub, *up.un, &rows);
                }
                up.done = y1;
            }
            return x.read(y0, y1);
        };
    };
    auto normFor = [&](std::size_t li, const Moments& m, bool relu) {
        return normOf(layers_[li]->scale, layers_[li]->shift, m, relu);
    };

    const RowSource picture = [&](int y0, int y1) { return paddedPictureRows(input, W4, y0, y1, cache); };

    // conv1: statistics only; its rows are made again inside conv2's bands.
    const InputNorm n1 = normFor(0, runInto(0, H4, H4, rows, picture, nullptr, nullptr), true);
    stage("conv1 9x9 done");
    const RowSource conv1Rows = [&](int y0, int y1) { return band(0, H4, picture, nullptr, y0, y1); };
    RowStore half(*wide, 0, H2, W2, 64, pool);
    const InputNorm n2 = normFor(1, runInto(1, H4, H2, rows / 2, conv1Rows, &n1, &half), true);
    stage("conv2 stride 2 done");
    // The residual blocks' input x: conv3's raw output, normalised as the first block reads it
    // and as its sum is formed.
    RowStore x(*narrow, 0, Hq, Wq, 128, pool);
    const InputNorm n3 = normFor(2, runInto(2, H2, Hq, rows / 4, fromStore(half), &n2, &x), true);
    stage("conv3 stride 2 done");
    // x is conv3's raw output: normalised as the first block reads it.
    XUpdate pending{&n3, nullptr, 0};
    std::optional<InputNorm> nu;
    RowStore u(*wide, quarterBytes, Hq, Wq, 128, pool);
    {
        // A block's first output t is kept too (made again inside the second convolution's
        // bands it cost more time than it saves in the files: 57 against 52 s for 60
        // megapixels).
        RowStore t(*wide, 0, Hq, Wq, 128, pool);
        for (int r = 1; r <= 5; ++r) {
            const std::size_t li = 1 + 2 * static_cast<std::size_t>(r);
            const InputNorm nt =
                normFor(li, runInto(li, Hq, Hq, rows / 4, updatedRows(x, u, pending), nullptr, &t), true);
            nu = normFor(li + 1, runInto(li + 1, Hq, Hq, rows / 4, fromStore(t), &nt, &u), false);
            // The block's sum is formed as the next reader reads x.
            pending = XUpdate{nullptr, &*nu, 0};
            stage("residual block " + std::to_string(r) + " done");
        }
    }
    // The last block's sum is formed before deconv1 runs: its output takes u's space.
    {
        const RowSource sum = updatedRows(x, u, pending);
        forBands(Hq, rows / 4, [&](int y0, int y1) {
            sum(y0, y1);
            releaseMapped();
        });
    }
    const InputNorm n4 = normFor(13, runInto(13, Hq, H2, rows / 2, fromStore(x), nullptr, &half), true);
    stage("deconv1 done");
    // deconv2: statistics only; its rows are made again inside conv4's bands.
    const InputNorm n5 = normFor(14, runInto(14, H2, H4, rows, fromStore(half), &n4, nullptr), true);
    stage("deconv2 done");
    const RowSource deconv2Rows = [&](int y0, int y1) { return band(14, H2, fromStore(half), &n4, y0, y1); };
    RowStore last(*narrow, 0, H4, W4, 3, pool);
    const Moments m6 = runInto(15, H4, H4, rows, deconv2Rows, &n5, &last);
    stage("conv4 9x9 done");

    const OutputNorm n6 = outputNorm(m6);
    RgbImage out;
    out.width = W;
    out.height = H;
    out.pixels.resize(static_cast<std::size_t>(W) * H * 3);
    forBands(H, rows, [&](int y0, int y1) {
        mapRows(n6, last.read(y0, y1), y0, out);
        narrow->release();
    });
    if (profile_) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "profile: banded pass %dx%d in bands of %d rows, outputs kept in %s: %8.1f ms\n",
                     W, H, rows, plan.keptInMemory ? "memory" : "scratch files", s * 1e3);
        std::fprintf(stderr, "profile: path %s\n", pathName().c_str());
    }
    stage("output mapped to RGB");
    return out;
}

} // namespace kanvo::gen
