// SPDX-License-Identifier: GPL-3.0-or-later
#include "StyleNetwork.h"

#include "AmxConv.h"
#include "Bf16Taps.h"
#include "BlasCore.h"
#include "Convolution.h"
#include "GenError.h"
#include "LayerPlan.h"
#include "MemoryBudget.h"
#include "NetworkKernels.h"
#include "NetworkLayers.h"
#include "Normalisation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include <sys/resource.h>

namespace kanvo::gen {

namespace {

// When asked for (NetworkPath::profile), each layer's time and arithmetic rate go to
// standard error: the rate counts the multiply-adds of the direct form, whichever form runs.
class LayerProfile {
public:
    explicit LayerProfile(bool on) : on_(on) {}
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

} // namespace

namespace {

Isa resolveIsa(Isa isa) {
    if (isa == Isa::Auto) isa = bestIsa();
    if (!cpuHas(isa))
        throw GenError(std::string("this processor lacks ") +
                       (isa == Isa::Avx512 ? "avx512f" : "avx2 and fma"));
    return isa;
}

Precision resolvePrecision(Precision precision, Isa isa) {
    if (precision == Precision::Auto)
        return isa == Isa::Avx512 && cpuHasBf16() ? Precision::Bf16 : Precision::Fp32;
    if (precision == Precision::Bf16 && (!cpuHasBf16() || isa != Isa::Avx512))
        throw GenError("bfloat16 products need the AVX-512 loops on a processor with avx512_bf16");
    return precision;
}

} // namespace

StyleNetwork::StyleNetwork(const StyleModel& model, NetworkPath path)
    : isa_(resolveIsa(path.isa)), precision_(resolvePrecision(path.precision, isa_)),
      tiles_(precision_ == Precision::Bf16 && path.tiles && amxUsable()), profile_(path.profile),
      memoryBudget_(path.memoryBudget > 0 ? path.memoryBudget : defaultMemoryBudget()),
      pool_(std::make_unique<ThreadPool>()) {
    // The AVX-512 loops never call the library (it is not even loaded, but to name its
    // kernels in the profile); the AVX2 loops leave the products to it (measured 5-15 %
    // faster there) unless it runs kernels below AVX2 on this processor.
    const bool avx512 = isa_ == Isa::Avx512;
    const std::string blasCore = avx512 && !profile_ ? std::string() : blasCoreName();
    ownProducts_ = avx512 || (isa_ == Isa::Avx2 && !blasCoreHasAvx2(blasCore));
    // Every layer's kernel is chosen here, once, by the plan.
    std::vector<LayerPlan> plans;
    for (const LayerSpec& layer : kNetworkLayers)
        plans.push_back(planLayer(layer, isa_, precision_, tiles_, ownProducts_, blasCore));
    // The Winograd weights (four times the size of the kernels) share one block.
    std::vector<std::size_t> at(kNetworkLayers.size());
    std::size_t winogradFloats = 0;
    for (std::size_t i = 0; i < kNetworkLayers.size(); ++i) {
        const LayerSpec& s = kNetworkLayers[i];
        at[i] = winogradFloats;
        if (plans[i].winograd) winogradFloats += 36 * static_cast<std::size_t>(s.cin) * s.cout;
    }
    winogradWeights_ = newFloats(winogradFloats);
    // The weights of the layers are rearranged in parallel.
    layers_.resize(kNetworkLayers.size());
    std::vector<std::exception_ptr> errors(kNetworkLayers.size());
    pool_->parallelFor(static_cast<std::int64_t>(kNetworkLayers.size()), [&](std::int64_t i, int) {
        const LayerSpec& s = kNetworkLayers[i];
        const LayerPlan& plan = plans[i];
        try {
            layers_[i] =
                makeLayer(model, s.conv, s.norm, s.transposed, s.stride, s.k, s.cin, s.cout, plan.bf16,
                          plan.tiles, plan.split, plan.winograd ? winogradWeights_.get() + at[i] : nullptr);
            ConvLayer& L = *layers_[i];
            // On the tiles a residual convolution takes its weights as tiles, not transformed.
            if (plan.residualTiles)
                L.amx = packAmxWeights(model.weights(std::string(s.conv) + ".weight").toVector().data(),
                                       s.cout, s.cin);
            if (plan.nineTiles) L.amx = s.cin == 3 ? packInputTiles(L) : packOutputTiles(L);
            L.kernel = plan.kernel;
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

RgbImage StyleNetwork::stylize(const RgbImage& input, const Stage& stage) const {
    if (input.width < 1 || input.height < 1) throw GenError("empty picture");
    const Plan p = plan(input.width, input.height);
    return p.banded ? stylizeInBands(input, p, stage) : stylizeWhole(input, stage);
}

StyleNetwork::OutputNorm StyleNetwork::outputNorm(const Moments& m) const {
    std::vector<float> a, b;
    normCoefficients(layers_.back()->scale, layers_.back()->shift, m, a, b);
    OutputNorm n;
    for (int k = 0; k < 48; ++k) {
        n.a[k] = a[k % 3];
        n.b[k] = b[k % 3];
    }
    return n;
}

void StyleNetwork::mapRows(const OutputNorm& n, const Tensor& rows, int y0, RgbImage& out) const {
    const NetworkKernels& K = networkKernels(isa_);
    const int W = out.width;
    pool_->parallelFor(std::min(rows.h, out.height - y0), [&](std::int64_t r, int) {
        K.outputBytes(rows.pixel(static_cast<int>(r), 0),
                      out.pixels.data() + (static_cast<std::size_t>(y0) + r) * W * 3, W * 3, n.a, n.b);
    });
}

bool StyleNetwork::readsNormalised(std::size_t li) const {
    const ConvLayer& L = *layers_[li];
    const bool residual = li > 2 && li < 13;
    return li > 0 && (!residual || !L.amx.empty());
}

Tensor StyleNetwork::runLayer(std::size_t li, const Tensor& in, const InputNorm* norm, TensorCache& cache,
                              Moments* moments, OutputPlace place) const {
    const NetworkKernels& K = networkKernels(isa_);
    ThreadPool& pool = *pool_;
    const ConvLayer& L = *layers_[li];
    Moments unwanted(L.cout);
    unwanted.unwanted = true;
    Moments& m = moments ? *moments : unwanted;
    if (li == 0)
        return L.amx.empty() ? runDirect(K, pool, cache, in, L.plans.front().w, L.cout, L.k, K.inputConvRows,
                                         nullptr, m)
                             : runInputTiles(K, pool, cache, in, L, m);
    if (li + 1 == layers_.size())
        return L.amx.empty() ? runDirect(K, pool, cache, in, L.direct, 3, L.k, K.outputConvRows, norm, m)
                             : runOutputTiles(K, pool, cache, in, L, norm, m);
    if (!L.transposed && L.stride == 1) {
        if (L.amx.empty()) return runWinograd(K, ownProducts_, pool, cache, in, L, m);
        PaddedBf16 padded(cache);
        return runAmx(K, pool, cache, in, norm, L, padded, m);
    }
    return runConv(K, ownProducts_, pool, cache, in, L, norm, m, place);
}

RgbImage StyleNetwork::stylizeWhole(const RgbImage& input, const Stage& stage) const {
    ThreadPool& pool = *pool_;
    const NetworkKernels& K = networkKernels(isa_);

    const int H = input.height, W = input.width;
    const int H4 = ceilDiv(H, 4) * 4, W4 = ceilDiv(W, 4) * 4;
    TensorCache cache;
    Tensor x = paddedPictureRows(input, W4, 0, H4, cache);

    Moments m;
    LayerProfile profile(profile_);
    std::size_t li = 0;
    // The instance norm of x that its next reader applies as it reads (conv2, conv3, deconv2
    // and conv4 read their input normalised; the residual blocks need it in place).
    std::optional<InputNorm> pending;
    // conv2 writes its output over conv1's, and deconv2 over deconv1's (placed in room for
    // it): the whole pass then needs a single full-size tensor's fresh memory, not one and a
    // half (page faults on 133 MB fewer at 1920x1080).
    auto convNormRelu = [&](const std::string& label, bool inPlace, OutputPlace place = OutputPlace::Fresh) {
        const ConvLayer& L = *layers_[li];
        profile.start();
        const std::int64_t inPixels = static_cast<std::int64_t>(x.h) * x.w;
        cache.replace(x, runLayer(li, x, pending ? &*pending : nullptr, cache, &m, place));
        pending = normOf(L.scale, L.shift, m, true);
        if (inPlace) {
            applyNorm(K, pool, x, *pending, nullptr);
            pending.reset();
        }
        profile.done(kNetworkLayers[li], L.transposed ? inPixels : static_cast<std::int64_t>(x.h) * x.w,
                     layers_[li]->kernel);
        ++li;
        stage(label);
    };
    convNormRelu("conv1 9x9 done", false);
    convNormRelu("conv2 stride 2 done", false, OutputPlace::OverInput);
    convNormRelu("conv3 stride 2 done", true);
    for (int r = 1; r <= 5; ++r) {
        const ConvLayer& L1 = *layers_[li];
        const ConvLayer& L2 = *layers_[li + 1];
        const std::int64_t pixels = static_cast<std::int64_t>(x.h) * x.w;
        profile.start();
        Tensor t = runLayer(li, x, nullptr, cache, &m);
        const InputNorm nt = normOf(L1.scale, L1.shift, m, true);
        const bool onRead = readsNormalised(li + 1);
        if (!onRead) applyNorm(K, pool, t, nt, nullptr);
        profile.done(kNetworkLayers[li], pixels, layers_[li]->kernel);
        ++li;
        profile.start();
        cache.replace(t, runLayer(li, t, onRead ? &nt : nullptr, cache, &m));
        applyNorm(K, pool, t, normOf(L2.scale, L2.shift, m, false), &x);
        cache.give(std::move(t));
        profile.done(kNetworkLayers[li], pixels, layers_[li]->kernel);
        ++li;
        stage("residual block " + std::to_string(r) + " done");
    }
    convNormRelu("deconv1 done", false, OutputPlace::RoomToDouble);
    convNormRelu("deconv2 done", false, OutputPlace::OverInput);

    profile.start();
    cache.replace(x, runLayer(li, x, pending ? &*pending : nullptr, cache, &m));
    const OutputNorm last = outputNorm(m);
    profile.done(kNetworkLayers[li], static_cast<std::int64_t>(x.h) * x.w, layers_[li]->kernel);
    ++li;
    stage("conv4 9x9 done");

    RgbImage out;
    out.width = W;
    out.height = H;
    out.pixels.resize(static_cast<std::size_t>(W) * H * 3);
    mapRows(last, x, 0, out);
    profile.finish(W, H, pathName());
    stage("output mapped to RGB");
    return out;
}

} // namespace kanvo::gen
