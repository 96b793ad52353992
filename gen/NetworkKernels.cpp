// SPDX-License-Identifier: GPL-3.0-or-later
#include "NetworkKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

// The same loops compiled for three instruction sets. Only the functions defined between
// push_options and pop_options take the target: the library functions they call inline
// keep the baseline code everywhere else in the program. The target pragma does not set the
// instruction set's macros, so each copy is told its vector width (floats).
namespace kanvo::gen {

#define KANVO_LANES 4
namespace plain {
#include "NetworkKernels.inc"
} // namespace plain
#undef KANVO_LANES

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define KANVO_LANES 8
namespace avx2 {
#include "NetworkKernels.inc"
} // namespace avx2
#undef KANVO_LANES
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")
#define KANVO_LANES 16
namespace avx512 {
#include "NetworkKernels.inc"
} // namespace avx512
#undef KANVO_LANES
#pragma GCC pop_options

namespace {

#define KANVO_KERNELS(ns)                                                                                    \
    NetworkKernels {                                                                                         \
        ns::blockMoments, ns::winogradInput, ns::winogradOutput, ns::outputConvRows, ns::inputConvRows,      \
            ns::normRows, ns::outputBytes, ns::tapRunOrNone, ns::normCopy                                    \
    }

const NetworkKernels kPlain = KANVO_KERNELS(plain);
const NetworkKernels kAvx2 = KANVO_KERNELS(avx2);
const NetworkKernels kAvx512 = KANVO_KERNELS(avx512);

} // namespace

bool cpuHas(Isa isa) {
    __builtin_cpu_init();
    switch (isa) {
    case Isa::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    case Isa::Avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::Plain:
    case Isa::Auto:
        return true;
    }
    return false;
}

Isa bestIsa() {
    return cpuHas(Isa::Avx512) ? Isa::Avx512 : cpuHas(Isa::Avx2) ? Isa::Avx2 : Isa::Plain;
}

const NetworkKernels& networkKernels(Isa isa) {
    switch (isa) {
    case Isa::Avx512:
        return kAvx512;
    case Isa::Avx2:
        return kAvx2;
    default:
        return kPlain;
    }
}

} // namespace kanvo::gen
