// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Only the declarations: the library is loaded when a path first needs it.
#include <cblas.h>

#include <string>

namespace kanvo::gen {

// The BLAS library (OpenBLAS) chooses its kernels from its own table of processor models,
// and a processor newer than its table gets its slowest ones. The network asks which kernels
// it chose and runs its own products where those fall short of the processor's flags. The
// AVX-512 loops never call it, so the library is loaded only for the paths that do: its
// loading and its start-up (worker threads) cost a few milliseconds of every run.

using Sgemm = decltype(&cblas_sgemm);

// The library's sgemm, which runs on the calling thread (the network's loops are parallel
// themselves; the library's own workers are stopped). Loads the library at the first call;
// throws GenError when it cannot be loaded.
Sgemm blasSgemm();

// The name of the kernel family the library runs (its openblas_get_corename()). Loads the
// library.
std::string blasCoreName();

// Whether a kernel family of that name uses AVX2 and FMA (or more).
bool blasCoreHasAvx2(const std::string& name);

} // namespace kanvo::gen
