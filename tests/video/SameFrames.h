// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PixelBuffer.h"

#include <cstddef>
#include <cstring>

namespace kanvo::test {

// Whether two frames have the same size and the same pixels (row padding aside).
inline bool sameFrames(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), std::size_t(a.width()) * 4) != 0) return false;
    return true;
}

} // namespace kanvo::test
