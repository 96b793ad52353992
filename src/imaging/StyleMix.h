// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Tuning a stylized picture against the picture the style tool was given (the prepared
// input, watermark included): a strength that mixes the two per pixel, and a switch that
// keeps the prepared picture's colours, taking only the brightness from the stylized one.
//
// Colours are split in YCbCr with the BT.601 full-range weights (the split JPEG uses).
// Because that split is linear, "luma from the stylized picture, chroma from the prepared
// one" is the prepared pixel plus the luma difference on every channel, which needs no
// conversion there and back and runs as plain integer arithmetic on whole rows.

#include "media/PixelBuffer.h"

#include <QImage>
#include <QString>

namespace kanvo {

struct StyleMixOptions {
    int strengthPercent = 100; // 0 gives the prepared picture, 100 the stylized one
    bool keepOriginalColours = false;

    // Strength 100 without kept colours leaves the stylized picture as it is: callers skip
    // the mix altogether, so such results stay byte for byte what the tool wrote.
    bool isIdentity() const { return strengthPercent >= 100 && !keepOriginalColours; }
    bool operator==(const StyleMixOptions&) const = default;
};

class StyleMix {
public:
    // The stylized picture mixed with the prepared one (Format_RGB32, the prepared picture's
    // size; a stylized picture of another size is scaled to it first). For identity options
    // the stylized picture comes back unchanged; a null picture for a null input.
    static QImage mix(const QImage& prepared, const QImage& stylized, const StyleMixOptions& options);

    // The same on a movie frame that already holds the stylized picture; prepared is the
    // picture the tool was given for it. A prepared picture of another size is scaled.
    static void mixIntoFrame(const QImage& prepared, PixelBuffer& frame, const StyleMixOptions& options);

    // Reads the prepared and the stylized file, mixes them and writes the result to
    // outputPath in the format its extension names (highest quality). Identity options
    // touch nothing. False with a description in *error when a file cannot be read or
    // written.
    static bool mixFiles(const QString& preparedPath, const QString& stylizedPath, const QString& outputPath,
                         const StyleMixOptions& options, QString* error = nullptr);

    // The luma of an 8-bit RGB colour (BT.601 weights), for checks.
    static double luma(int r, int g, int b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
};

} // namespace kanvo
