// SPDX-License-Identifier: GPL-3.0-or-later
#include "WorkingFolder.h"

#include "Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo {

namespace {

// Working folders already cleared of leftovers by this process.
QMutex clearedMutex;
QSet<QString>& clearedFolders() {
    static QSet<QString> folders;
    return folders;
}

// Removes `name` in the folder open as `parentFd`: a folder with its contents, anything
// else (links included) as it is. Never follows a link.
bool removeAt(int parentFd, const char* name, int depth) {
    struct stat st {};
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    if (depth > 64) return false;
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ok = removeAt(fd, entry->d_name, depth + 1) && ok;
    }
    closedir(dir); // closes fd
    return (unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

// The process id in a job folder's name "<prefix>-<pid>-<n>-XXXXXX", or 0.
pid_t ownerOf(const QString& name) {
    const QStringList parts = name.split(QLatin1Char('-'));
    if (parts.size() != 4 || parts.at(0).isEmpty() || parts.at(3).size() != 6) return 0;
    for (const QChar c : parts.at(0))
        if (!c.isLetter()) return 0;
    bool pidOk = false, countOk = false;
    const qlonglong pid = parts.at(1).toLongLong(&pidOk);
    (void)parts.at(2).toULongLong(&countOk);
    if (!pidOk || !countOk || pid <= 0 || pid > 0x7fffffff) return 0;
    return pid_t(pid);
}

// The process id in the name of a hidden working file of ours, or 0: ".<name>.<pid>-<random>.part"
// (createFileBeside) or ".gen-<pid>-XXXXXX.tmp" (the style tool's output on its way).
pid_t workingFileOwner(const QString& name) {
    QString middle;
    if (name.startsWith(QLatin1String(".gen-")) && name.endsWith(QLatin1String(".tmp"))) {
        middle = name.mid(5, name.size() - 9);
    } else if (name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".part"))) {
        const QString stem = name.left(name.size() - 5);
        middle = stem.mid(stem.lastIndexOf(QLatin1Char('.')) + 1);
    } else {
        return 0;
    }
    const qsizetype dash = middle.indexOf(QLatin1Char('-'));
    if (dash <= 0 || dash == middle.size() - 1) return 0;
    for (const QChar c : middle.mid(dash + 1))
        if (!c.isLetterOrNumber()) return 0;
    bool ok = false;
    const qlonglong pid = middle.left(dash).toLongLong(&ok);
    return ok && pid > 0 && pid <= 0x7fffffff ? pid_t(pid) : 0;
}

// Removes the entries of `folder` whose name gives the id of a process that no longer
// exists (kill(pid, 0) fails with ESRCH) and that are of `type` (S_IFDIR or S_IFREG) and
// this user's: a folder with everything in it, a file as it is. Entries of live processes,
// this one's included, and anything else (links above all) are left alone; no link is
// followed. Returns how many were removed.
int removeEntriesOfGoneProcesses(const QString& folder, pid_t (*owner)(const QString&), mode_t type) {
    const int fd =
        open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    const int listFd = dup(fd);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) close(listFd);
        close(fd);
        return 0;
    }
    QList<QByteArray> stale;
    while (const dirent* entry = readdir(dir)) {
        const pid_t pid = owner(QFile::decodeName(entry->d_name));
        if (pid == 0 || pid == getpid()) continue;
        struct stat st {};
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if ((st.st_mode & S_IFMT) != type || st.st_uid != geteuid()) continue;
        if (kill(pid, 0) == -1 && errno == ESRCH) stale << QByteArray(entry->d_name);
    }
    closedir(dir);
    int removed = 0;
    for (const QByteArray& name : stale)
        if (removeAt(fd, name.constData(), 0)) ++removed;
    close(fd);
    return removed;
}

} // namespace

QString createTempDirectory() {
    QString why;
    const QString dir = privateTempFolder(QString::fromLatin1(kWorkingFolderName), &why);
    if (dir.isEmpty()) {
        std::printf("this error: %s\n", why.toLocal8Bit().constData());
        std::fflush(stdout);
        return dir;
    }
    QMutexLocker lock(&clearedMutex);
    if (!clearedFolders().contains(dir)) {
        clearedFolders().insert(dir);
        removeLeftoverJobFolders(dir);
    }
    return dir;
}

QString getEmptySpaceForFilename(const QString& folder, const QString& path) {
    if (folder.isEmpty()) return {};
    const QString target = folder + QFileInfo(path).fileName();
    QFileInfo fi(target);
    if (fi.exists() || fi.isSymLink()) {
        QFile f(target);
        if (!f.remove()) {
            std::printf("couldnt delete: %s\n", f.errorString().toLocal8Bit().constData());
            std::fflush(stdout);
        }
    }
    return target;
}

JobFolder::JobFolder(const QString& prefix) {
    static std::atomic<unsigned long long> counter{0};
    const QString working = createTempDirectory();
    if (working.isEmpty()) {
        error_ = QStringLiteral("the private working folder could not be made");
        return;
    }
    const QString unique = QStringLiteral("-%1-%2-XXXXXX").arg(qlonglong(getpid())).arg(++counter);
    QByteArray name = QFile::encodeName(working + prefix + unique);
    if (!mkdtemp(name.data())) { // mode 0700
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    path_ = QFile::decodeName(name) + QLatin1Char('/');
}

JobFolder::~JobFolder() {
    if (isValid()) removeFolderTree(path_);
}

QString JobFolder::emptySpaceForFilename(const QString& path) const {
    return getEmptySpaceForFilename(path_, path);
}

bool removeFolderTree(const QString& folder) {
    QString clean = folder;
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    const QFileInfo fi(clean);
    const QByteArray parent = QFile::encodeName(fi.path());
    const QByteArray name = QFile::encodeName(fi.fileName());
    if (name.isEmpty()) return false;
    const int fd = open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = removeAt(fd, name.constData(), 0);
    close(fd);
    return ok;
}

int removeLeftoverJobFolders(const QString& workingFolder) {
    return removeEntriesOfGoneProcesses(workingFolder, ownerOf, S_IFDIR);
}

int removeLeftoverWorkingFiles(const QString& folder) {
    return removeEntriesOfGoneProcesses(folder, workingFileOwner, S_IFREG);
}

} // namespace kanvo
