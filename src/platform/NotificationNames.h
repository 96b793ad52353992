// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace kanvo {

// The names of the notifications that couple the parts of the application. Every poster
// and observer uses these constants, so a name is spelt in one place.
namespace Notifications {
// Posted by the drop view, the Open command, the camera and Stop; no payload.
inline const QString userDroppedImage = QStringLiteral("userDroppedImage");
// Posted by the drop view on a click; no payload.
inline const QString userClickedOnImage = QStringLiteral("userClickedOnImage");
// Posted by the movie operation per finished frame; payload: the frame file's path.
inline const QString displayImage = QStringLiteral("displayImage");
// Posted by the tool runner per chunk of the tool's console text; payload: the text.
inline const QString toolText = QStringLiteral("quorvel");
// Posted by the movie operation per frame; payload: the fraction of the movie done.
inline const QString movieProgress = QStringLiteral("quorvel2");
} // namespace Notifications

} // namespace kanvo
