// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How the network computes: instruction set, precision of the products, AMX tiles, profile.
// The program fills it (gen's main from its environment); the network reads nothing else.

#include <cstdint>

namespace kanvo::gen {

// The instruction set of the network's inner loops. Auto: the best this processor has.
enum class Isa { Auto, Avx512, Avx2, Plain };

// How the matrix products of the layers that allow it are computed: in float (the exact
// path), or with bfloat16 inputs and float sums (the fast path: AVX-512 BF16, and the AMX
// tiles where present). Auto: bf16 where the processor has it and the AVX-512 loops run.
enum class Precision { Auto, Fp32, Bf16 };

struct NetworkPath {
    Isa isa = Isa::Auto;
    Precision precision = Precision::Auto;
    // With bfloat16 products: the residual convolutions on the AMX tiles where the processor
    // has them (false: the AVX-512 BF16 path of a processor without them).
    bool tiles = true;
    // Each layer's time, rate and kernel on standard error.
    bool profile = false;
    // The memory a pass may plan with, in bytes; 0: from the memory the machine has free.
    // Pictures whose whole-picture pass would need more run in bands.
    std::int64_t memoryBudget = 0;
};

} // namespace kanvo::gen
