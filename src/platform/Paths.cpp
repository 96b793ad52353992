// SPDX-License-Identifier: GPL-3.0-or-later
#include "Paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo {

QString picturesFolder() {
    const QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::PicturesLocation);
    // The first standard location, or empty when Qt knows none.
    return dirs.isEmpty() ? QString() : dirs.first();
}

namespace {
// lstat looks at the link itself, not its target, so a link is refused. The path must be a folder
// owned by the effective user.
bool checkOwnFolder(const QByteArray& path, QString* error) {
    struct stat st {};
    if (lstat(path.constData(), &st) != 0) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        if (error) *error = QStringLiteral("%1 is not a folder").arg(QString::fromLocal8Bit(path));
        return false;
    }
    if (st.st_uid != geteuid()) {
        if (error) *error = QStringLiteral("%1 belongs to another user").arg(QString::fromLocal8Bit(path));
        return false;
    }
    return true;
}
} // namespace

QString privateTempFolder(const QString& name, QString* error) {
    // The environment variable is tried first, then Qt's runtime location.
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) {
        if (error) *error = QStringLiteral("no per-user runtime folder");
        return {};
    }
    const QByteArray baseBytes = QFile::encodeName(base);
    if (!checkOwnFolder(baseBytes, error)) return {};
    const QByteArray path = QFile::encodeName(QDir::cleanPath(base) + QLatin1Char('/') + name);
    // EEXIST is accepted; the existing entry is checked for type and owner on the next line.
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    if (!checkOwnFolder(path, error)) return {};
    struct stat st {};
    // An existing folder with any group or other bits, e.g. 0755, is narrowed to 0700.
    if (lstat(path.constData(), &st) == 0 && (st.st_mode & 077) != 0) chmod(path.constData(), 0700);
    // The trailing slash lets callers append a file name directly.
    return QFile::decodeName(path) + QLatin1Char('/');
}

} // namespace kanvo
