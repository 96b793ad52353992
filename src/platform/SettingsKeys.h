// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace kanvo {

// The keys of the stored settings (UserDefaults), one constant each.
namespace SettingsKeys {
// Megapixel limit for pictures (double; absent or 0 means 0.4).
inline const QString maxPixels = QStringLiteral("maxPixels");
// Pictures keep their size: no megapixel limit (bool; absent means false).
inline const QString originalSize = QStringLiteral("originalSize");
// Size of the brush strokes in pictures, in percent (whole number 50-400; absent means 100).
inline const QString strokeScale = QStringLiteral("strokeScale");
// Leave the watermark out (bool; absent means false).
inline const QString removeWatermarkChecked = QStringLiteral("removeWatermarkChecked");
// "Run all models" on a movie makes one movie through all styles (bool; stored true at first load).
inline const QString allStylesOneVideo = QStringLiteral("allStylesOneVideo");
// Reduce flicker in movies: blend each stylized frame with the previous one along the motion
// (bool; absent means false).
inline const QString steadyMovies = QStringLiteral("steadyMovies");
inline const QString exactColours = QStringLiteral("exactColours");
// Movies' H.264 constant quality (x264's CRF, whole number 0-51, lower is better; absent
// means the encoder's default).
inline const QString movieQuality = QStringLiteral("movieQuality");
// How strongly results take the style, in percent (number 0-100; absent means 100).
inline const QString styleStrength = QStringLiteral("styleStrength");
// Results take the stylized brightness and the input's colours (bool; absent means false).
inline const QString keepOriginalColours = QStringLiteral("keepOriginalColours");
// Tool tip delay in milliseconds (the settings panel stores 0).
inline const QString initialToolTipDelay = QStringLiteral("NSInitialToolTipDelay");
// A folder bookmark; read by the camera snapshot, nothing resolves it here.
inline const QString securityBookmark = QStringLiteral("SecurityBookmark");
// Pass phrase for encrypted .npz styles.
inline const QString modelPassPhrase = QStringLiteral("modelPassPhrase");
} // namespace SettingsKeys

} // namespace kanvo
