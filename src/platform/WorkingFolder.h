// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace kanvo {

// The private working folder "io.tessaloo.tempdirectory" in the per-user runtime folder.
// Nothing works in it directly: every job makes its own JobFolder inside it.
inline constexpr const char* kWorkingFolderName = "io.tessaloo.tempdirectory";

// Creates the working folder when needed and returns its path ending in "/". On failure
// prints "this error" (and the reason) on standard output and returns an empty string.
// The first time a process reaches a working folder, the job folders left there by
// processes that no longer exist are removed (removeLeftoverJobFolders).
QString createTempDirectory();

// A path in `folder` (ending in "/") with the same last path component as `path`, at which
// no file exists: a file left there is deleted first ("couldnt delete: " and the reason on
// standard output when that fails). Empty when `folder` is empty.
QString getEmptySpaceForFilename(const QString& folder, const QString& path);

// A job's own folder inside the working folder, "<prefix>-<pid>-<n>-XXXXXX": made with
// mode 0700, unique per process and job, and removed with everything in it when this
// object goes (links inside are removed, never followed). The process id in the name lets
// a later process tell the leftovers of a process that has died.
class JobFolder {
public:
    explicit JobFolder(const QString& prefix = QStringLiteral("job"));
    ~JobFolder();
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

    bool isValid() const { return !path_.isEmpty(); }
    // The folder's path ending in "/", or empty when it could not be made.
    QString path() const { return path_; }
    // Why the folder could not be made.
    QString error() const { return error_; }
    // getEmptySpaceForFilename in this folder.
    QString emptySpaceForFilename(const QString& path) const;

private:
    QString path_;
    QString error_;
};

// Removes the job folders in `workingFolder` whose process no longer exists (kill(pid, 0)
// fails with ESRCH). Folders of live processes, this one's included, are kept; entries that
// are not real folders of this user are left alone. Returns how many were removed.
int removeLeftoverJobFolders(const QString& workingFolder);

// Removes the hidden working files in `folder` (not below it) that a process which no longer
// exists left there when it was killed outright: ".<name>.<pid>-<random>.part" and the style
// tool's ".gen-<pid>-XXXXXX.tmp". Files of live processes, other names, other users' files
// and links are left alone. Returns how many were removed.
int removeLeftoverWorkingFiles(const QString& folder);

// Removes a folder and everything in it without following any link: a link is removed as
// a link. False when something could not be removed.
bool removeFolderTree(const QString& folder);

} // namespace kanvo
