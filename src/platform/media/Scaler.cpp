// SPDX-License-Identifier: GPL-3.0-or-later
#include "Scaler.h"

namespace kanvo::ff {

// The source size, pixel format, colour matrix and range come from the frame. The destination
// always gets the default matrix at full range. The frame's colorspace number is passed on
// unchanged as the coefficient index.
ScalerShape Scaler::fromFrame(const AVFrame& frame, int dstWidth, int dstHeight, AVPixelFormat dstFormat,
                              int flags) {
    ScalerShape s;
    s.srcWidth = frame.width;
    s.srcHeight = frame.height;
    s.srcFormat = static_cast<AVPixelFormat>(frame.format);
    s.dstWidth = dstWidth;
    s.dstHeight = dstHeight;
    s.dstFormat = dstFormat;
    s.flags = flags;
    s.srcColorspace = int(frame.colorspace);
    // Only AVCOL_RANGE_JPEG counts as full range, so an unspecified range is treated as limited.
    s.srcFullRange = frame.color_range == AVCOL_RANGE_JPEG;
    s.dstColorspace = SWS_CS_DEFAULT;
    s.dstFullRange = true;
    return s;
}

bool Scaler::setUp(const ScalerShape& shape) {
    // The context is reused only when every field matches, flags and colour details included.
    if (context_ && shape == shape_) return true;
    // If this fails, context_ is left empty and shape_ keeps its old value, so scale() returns
    // false and the next setUp() tries again even with the same shape.
    context_.reset(sws_getContext(shape.srcWidth, shape.srcHeight, shape.srcFormat, shape.dstWidth,
                                  shape.dstHeight, shape.dstFormat, shape.flags, nullptr, nullptr, nullptr));
    if (!context_) return false;
    // The last three arguments are brightness 0 and contrast and saturation 1.0, in 16.16 fixed
    // point.
    sws_setColorspaceDetails(context_.get(), sws_getCoefficients(shape.srcColorspace),
                             shape.srcFullRange ? 1 : 0, sws_getCoefficients(shape.dstColorspace),
                             shape.dstFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
    shape_ = shape;
    return true;
}

bool Scaler::scale(const uint8_t* const src[], const int srcStride[], uint8_t* const dst[],
                   const int dstStride[]) {
    if (!context_) return false;
    // The whole picture goes in as one slice, rows 0 to srcHeight. sws_scale returns the number of
    // output rows it wrote.
    return sws_scale(context_.get(), src, srcStride, 0, shape_.srcHeight, dst, dstStride) == shape_.dstHeight;
}

} // namespace kanvo::ff
