// SPDX-License-Identifier: GPL-3.0-or-later
#include "Files.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo {

namespace {

QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

bool failWith(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
}

mode_t currentUmask() {
    // The umask can only be read by setting it; this runs briefly and restores it at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* why, bool* notOpened) {
    if (notOpened) *notOpened = true;
    const QFileInfo target(path);
    if (target.isDir()) return failWith(why, QStringLiteral("%1 is a folder").arg(path));
    const QByteArray pattern = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") +
                                                 target.fileName() + QStringLiteral(".XXXXXX"));
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return failWith(
            why, QStringLiteral("cannot write in %1: %2").arg(target.absolutePath(), errnoText(errno)));
    ::fchmod(fd, 0666 & ~currentUmask());
    if (notOpened) *notOpened = false;

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(name.data());
        return failWith(why, QStringLiteral("cannot write %1: %2").arg(path, errnoText(err)));
    };
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        if (n == 0) return abandon(ENOSPC);
        p += n;
        left -= n;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.data());
        return failWith(why, QStringLiteral("cannot write %1: %2").arg(path, errnoText(err)));
    }
    if (::rename(name.data(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(name.data());
        return failWith(why, QStringLiteral("cannot write %1: %2").arg(path, errnoText(err)));
    }
    return true;
}

bool saveImageAtomically(const QImage& image, const QString& path, const char* format, int quality,
                         QString* why, bool* notOpened) {
    if (notOpened) *notOpened = false;
    if (image.isNull()) return failWith(why, QStringLiteral("empty picture"));
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) return failWith(why, writer.errorString());
    buffer.close();
    return writeFileAtomically(path, encoded, why, notOpened);
}

bool isRegularFile(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace kanvo
