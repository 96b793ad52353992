// SPDX-License-Identifier: GPL-3.0-or-later
#include "BlasCore.h"

#include <algorithm>
#include <array>
#include <string_view>

extern "C" char* openblas_get_corename(void);

namespace kanvo::gen {

std::string blasCoreName() {
    const char* name = openblas_get_corename();
    return name ? name : "";
}

bool blasCoreHasAvx2(const std::string& name) {
    // The library's families with AVX2 and FMA kernels, newest last.
    constexpr std::array<std::string_view, 6> kAvx2Families = {
        "Haswell", "Zen", "SkylakeX", "Cooperlake", "SapphireRapids", "Zen4"};
    return std::find(kAvx2Families.begin(), kAvx2Families.end(), name) != kAvx2Families.end();
}

} // namespace kanvo::gen
