// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace kanvo::gen {

// The BLAS library chooses its kernels from its own table of processor models, and a
// processor newer than its table gets its slowest ones. The network asks which kernels it
// chose and runs its own products where those fall short of the processor's flags.

// The name of the kernel family the library runs (its openblas_get_corename()).
std::string blasCoreName();

// Whether a kernel family of that name uses AVX2 and FMA (or more).
bool blasCoreHasAvx2(const std::string& name);

} // namespace kanvo::gen
