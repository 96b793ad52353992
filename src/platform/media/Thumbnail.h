// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace kanvo {

// The first decodable video frame of a movie as a picture (QImage::Format_RGB32), turned
// upright when the movie carries a display rotation, and scaled down (keeping its aspect
// ratio) only when a side exceeds maxSide. std::nullopt when the file has no video frame
// that decodes.
std::optional<QImage> movieThumbnail(const QString& path, int maxSide = 8192);

} // namespace kanvo
