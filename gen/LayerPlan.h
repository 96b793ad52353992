// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one place that decides which kernel computes each layer of the network, from the
// layer's shape, the path (instruction set, precision, tiles) and what the BLAS library
// runs, and names it for the profile. A new processor path is a case here and a kernel file.

#include "NetworkLayers.h"
#include "NetworkPath.h"

#include <string>

namespace kanvo::gen {

struct LayerPlan {
    bool winograd = false;      // float Winograd F(4x4, 3x3) (stride-1 3x3 layers)
    bool residualTiles = false; // a stride-1 3x3 layer on the AMX tiles (its weights as tiles)
    bool bf16 = false;          // the tap loops take bfloat16 inputs
    bool tiles = false;         // the layer runs on the AMX tiles (its tap loops or products)
    bool split = false;         // on the tiles with every value split in two bfloat16 parts
    bool nineTiles = false;     // a 9x9 layer on the AMX tiles
    std::string kernel;         // what computes the layer's products, for the profile
};

// `isa` and `precision` as resolved (never Auto); `tiles`: the AMX tiles are usable and
// wanted; `ownProducts`: the matrix products run on our own loops, not the library's, whose
// kernels are named `blasCore`.
LayerPlan planLayer(const LayerSpec& layer, Isa isa, Precision precision, bool tiles, bool ownProducts,
                    const std::string& blasCore);

} // namespace kanvo::gen
