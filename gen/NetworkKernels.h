// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "NetworkPath.h"
#include "Tensor.h"

#include <cstddef>
#include <cstdint>

// The channel loops of the Winograd transforms read and write through distinct buffers.
#if defined(__clang__)
#define KANVO_IVDEP
#else
#define KANVO_IVDEP _Pragma("GCC ivdep")
#endif

namespace kanvo::gen {

// Input channels and kernel size of the 3-channel output convolution.
inline constexpr int kOutIn = 32, kOutK = 9;
// Output channels and kernel size of the 3-channel input convolution.
inline constexpr int kInOut = 32, kInK = 9;
// Widest output of a Winograd layer (the edge tiles go through a stack buffer).
inline constexpr int kWinogradMaxOut = 128;
// Most taps of one tap loop, float or bfloat16 (the taps of a 3x3 kernel).
inline constexpr int kMaxTaps = 9;

// The network's inner loops, built once per instruction set. Each is described where it is
// defined; tapRun (also the Winograd layers' matrix product: one tap) is null for the
// portable loops, which leave the products to the BLAS library.
struct NetworkKernels {
    void (*blockMoments)(const float* block, std::int64_t pixels, int channels, double* mean, double* m2);
    void (*winogradInput)(const Tensor& in, float* V, int ti, int tj0, int tj1, std::size_t tiles,
                          const float* zeros);
    void (*winogradOutput)(const float* M, Tensor& out, int ti, int tj0, int tj1, std::size_t tiles);
    void (*outputConvRows)(const Tensor& in, const float* w, Tensor& out, int y0, int y1);
    void (*inputConvRows)(const Tensor& in, const float* w, Tensor& out, int y0, int y1);
    void (*normRows)(float* v, float* skip, std::int64_t pixels, int C, const float* a, const float* b,
                     bool relu);
    void (*outputBytes)(const float* v, std::uint8_t* out, int count, const float* a48, const float* b48);
    void (*tapRun)(const float* const* taps, int T, int C, std::ptrdiff_t inStep, const float* w, int O,
                   float* out, std::ptrdiff_t outStep, int pixels);
    void (*normCopy)(const float* in, float* out, std::int64_t pixels, int C, const float* a, const float* b,
                     bool relu);
};

// Whether this processor runs `isa` (Auto: always).
bool cpuHas(Isa isa);
// The best instruction set of this processor.
Isa bestIsa();
// The kernels built for `isa` (not Auto).
const NetworkKernels& networkKernels(Isa isa);

} // namespace kanvo::gen
