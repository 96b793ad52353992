// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FFmpeg.h"

namespace kanvo::ff {

// What a Scaler converts: whole pictures from one size and pixel format to another, with
// the colour matrices (SWS_CS_*) and ranges (full or limited) of both sides.
struct ScalerShape {
    int srcWidth = 0;
    int srcHeight = 0;
    AVPixelFormat srcFormat = AV_PIX_FMT_NONE;
    int dstWidth = 0;
    int dstHeight = 0;
    AVPixelFormat dstFormat = AV_PIX_FMT_NONE;
    int flags = SWS_BICUBIC;
    int srcColorspace = SWS_CS_DEFAULT;
    bool srcFullRange = false;
    int dstColorspace = SWS_CS_DEFAULT;
    bool dstFullRange = true;
    bool operator==(const ScalerShape&) const = default;
};

// One swscale context, owned, set up again only when the shape changes. Used for decoded
// movie frames (to packed ARGB), for frames going to the H.264 encoder (from ARGB) and
// for movie thumbnails.
class Scaler {
public:
    // Colour details from a decoded frame: its matrix and range, to full-range RGB.
    static ScalerShape fromFrame(const AVFrame& frame, int dstWidth, int dstHeight, AVPixelFormat dstFormat,
                                 int flags);

    // False when swscale cannot convert between the two formats or sizes.
    bool setUp(const ScalerShape& shape);
    // Converts one whole picture; false unless every output row was written.
    bool scale(const uint8_t* const src[], const int srcStride[], uint8_t* const dst[],
               const int dstStride[]);
    const ScalerShape& shape() const { return shape_; }

private:
    Sws context_;
    ScalerShape shape_;
};

} // namespace kanvo::ff
