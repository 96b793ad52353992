// SPDX-License-Identifier: GPL-3.0-or-later
#include "LayerPlan.h"

#include "NetworkKernels.h"

#include <string_view>

namespace kanvo::gen {

namespace {

// Whether a layer runs by Winograd F(4x4, 3x3).
bool usesWinograd(const LayerSpec& s) {
    return !s.transposed && s.stride == 1 && s.k == 3 && s.cout <= kWinogradMaxOut;
}

// The layers whose tap loops run in bfloat16 when the processor has it. Measured against the
// float path on the reference pictures and on full-HD photographs: the two transposed
// convolutions stay within a grey level or two. The stride-2 convolutions stay in float: in
// bfloat16 (on the tiles, with the residual blocks there too) conv3 alone moves scream by
// up to 10 levels and both move mathura by 9, with 0.13 % of its values more than 2 off.
bool runsInBf16(const LayerSpec& l) {
    return l.transposed;
}

// The layers that run on the AMX tiles when the processor has them and the products run in
// bfloat16: the residual convolutions but the first, 2.7x faster than the float Winograd
// form at 1920x1080 (about 50 against 135 ms of processor time each), and the transposed
// ones (bfloat16 already; 61 and 91 against 217 and 234 ms with the AVX-512 BF16 tap loops).
// Measured against the float path on a full-HD picture with grain, for every shipped style:
// all ten residual convolutions in bfloat16 move scream by up to 8 levels and mathura by 7
// (0.01 % of its values more than 2 off); with the first one in float, 7 and 4.
bool runsOnTiles(const LayerSpec& l) {
    return (usesWinograd(l) && std::string_view(l.conv) != "res1.conv1") || runsInBf16(l);
}

// The layers that run on the tiles with their values split in two bfloat16 parts (three
// products instead of one, close to the rounding of float): conv3, 120 against 171-190 ms
// of processor time at 1920x1080; conv2, 190-225 against 245-645 ms (runs of both builds
// taken in turn on a loaded machine; the first write of its large output, page clearing,
// is in both and makes most of the spread).
bool runsSplitOnTiles(const LayerSpec& l) {
    return std::string_view(l.conv) == "conv3" || std::string_view(l.conv) == "conv2";
}

// The 9x9 layers on the tiles when the processor has them (the fast path). conv1 as nine
// kernel rows of 32 values read straight from the padded input (an im2col of depth 256
// before: 173 against 139 ms at 1920x1080 now), with its weights split in two bfloat16
// parts (close to float; its input is whole numbers, exact in bfloat16); conv4 in bfloat16 as column sums
// over (ky, channel) for 27 columns (kx, o), a tile pair wide, and the nine column taps added per output
// pixel. Processor time at 1920x1080 (runs of both builds taken in turn on a loaded machine): conv1 205-250
// against 270-645 ms of the AVX-512 direct form, much of what is left being the first write of its 265 MB
// output (page clearing); conv4 105-120 against 335-360 ms (in another set of runs taken in turn, 130-150
// against 260-280 with its values split as conv3's are). Against the exact path on a full-HD picture with
// grain, every shipped style stays within 7 levels and at most 0.0033 % of the values more than 2 off
// (mathura) with conv4 in bfloat16, as with it split (7 and 0.0030 %) and as before (7 and
// 0.0029 %): the last layer's rounding reaches the output through no other layer. conv1
// with its weights in bfloat16 alone moves mathura by 15 levels (0.74 % of the values more
// than 2 off) and la_muse by 13: its rounding passes through every later layer.
bool runsNineOnTiles(const LayerSpec& l) {
    return l.k == 9;
}

} // namespace

LayerPlan planLayer(const LayerSpec& s, Isa isa, Precision precision, bool tiles, bool ownProducts,
                    const std::string& blasCore) {
    LayerPlan p;
    // On the tiles, channel counts must be multiples of 32; only 3x3 tap loops have a
    // bfloat16 form (the 9x9 and Winograd layers stay in float).
    const bool fitsTiles = s.cin % 32 == 0 && s.cout % 32 == 0;
    p.residualTiles = tiles && usesWinograd(s) && runsOnTiles(s);
    p.winograd = usesWinograd(s) && !p.residualTiles;
    const bool taps3x3 = s.k == 3 && !p.winograd && !p.residualTiles;
    // A Winograd layer (res1.conv1, kept out of bfloat16 above) runs its 36 products on the
    // tiles with both sides split in two bfloat16 parts, all four products of the parts: 103
    // against 130 ms of processor time at 1920x1080. Against the exact path on a full-HD
    // picture with grain, every shipped style's largest difference stays where the float
    // products leave it or one level above (scream 8, wreck 6), at most 0.0026 % of the values
    // more than 2 off; with three products (as conv3's, 90 ms) rain_princess and wreck move
    // 2 levels further.
    p.split = tiles && fitsTiles && ((runsSplitOnTiles(s) && taps3x3) || p.winograd);
    p.bf16 = !p.split && precision == Precision::Bf16 && runsInBf16(s) && taps3x3;
    p.tiles = p.split || p.residualTiles || (p.bf16 && tiles && runsOnTiles(s) && fitsTiles);
    p.nineTiles = tiles && s.k == 9 && runsNineOnTiles(s) &&
                  ((s.cin == 3 && s.cout == kInOut) || (s.cin == kOutIn && s.cout == 3));

    const char* isaName = isa == Isa::Avx512 ? "avx512" : isa == Isa::Avx2 ? "avx2" : "plain";
    const std::string blas = "sgemm (OpenBLAS " + blasCore + ")";
    if (p.residualTiles)
        p.kernel = "amx bf16 tiles";
    else if (p.nineTiles)
        p.kernel = s.cin == 3 ? "amx bf16 tiles, kernel rows, weights split (near float)"
                              : "amx bf16 tiles, column sums";
    else if (p.split && p.winograd)
        p.kernel = "winograd, amx bf16 tiles, split x4 (near float)";
    else if (p.split)
        p.kernel = "amx bf16 tiles, split (near float)";
    else if (p.bf16)
        p.kernel = p.tiles ? "amx bf16 tiles" : "taps avx512_bf16";
    else if (p.winograd)
        p.kernel = std::string("winograd ") + (ownProducts ? isaName : blas.c_str());
    else if (s.k == 9)
        p.kernel = std::string("direct ") + isaName;
    else
        p.kernel = ownProducts ? std::string("taps ") + isaName : "im2col " + blas;
    return p;
}

} // namespace kanvo::gen
