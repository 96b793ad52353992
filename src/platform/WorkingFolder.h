#pragma once

#include <QString>

namespace kanvo {

// The private working folder "io.tessaloo.tempdirectory" in the per-user runtime folder,
// shared by the still-image preparation and the movie frames.
inline constexpr const char* kWorkingFolderName = "io.tessaloo.tempdirectory";

// Creates the working folder when needed and returns its path ending in "/". On failure
// prints "this error" (and the reason) on standard output and returns an empty string.
QString createTempDirectory();

// A path in the working folder with the same last path component as `path`, at which no
// file exists: a file left there is deleted first ("couldnt delete: " and the reason on
// standard output when that fails). Empty when the working folder cannot be made.
QString getEmptySpaceForFilename(const QString& path);

} // namespace kanvo
