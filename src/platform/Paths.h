// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace kanvo {

// The user's Pictures folder (XDG), or empty when there is none.
QString picturesFolder();

// The private working folder "<per-user runtime dir>/<name>/" (with the trailing slash),
// created with mode 0700. Refused (empty result, reason in *error) when the runtime
// directory is missing, or the folder is a link, not a folder, or not the user's own.
// Never falls back to the shared /tmp.
QString privateTempFolder(const QString& name, QString* error = nullptr);

} // namespace kanvo
