// SPDX-License-Identifier: GPL-3.0-or-later
#include "Files.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo {

namespace {

// Turns an errno value into the C library's message text, decoded from the local 8-bit encoding.
QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Stores the text only when the caller passed a pointer, and always returns false so that callers
// can write `return failWith(...)`.
bool failWith(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
}

} // namespace

// For "/a/pic.png" in process 4321 this tries names like "/a/.pic.png.4321-<random in base
// 36>.part". O_EXCL makes a name that is already taken fail with EEXIST, and a new random name is
// then tried, up to 100 times. Mode 0666 is narrowed by the umask.
int createFileBeside(const QString& path, QString* madePath, QString* why) {
    const QFileInfo target(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate =
            target.absolutePath() + QStringLiteral("/.%1.%2-%3.part")
                                        .arg(target.fileName())
                                        .arg(qlonglong(::getpid()))
                                        .arg(QRandomGenerator::global()->generate64(), 0, 36);
        const int fd =
            ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *madePath = candidate;
            return fd;
        }
        // Any error other than a taken name, such as a missing, read-only or forbidden folder,
        // would recur with every name, so the loop stops at once.
        if (errno != EEXIST) {
            failWith(why,
                     QStringLiteral("cannot write in %1: %2").arg(target.absolutePath(), errnoText(errno)));
            return -1;
        }
    }
    // Reached only when all 100 candidate names were already taken.
    failWith(why, QStringLiteral("cannot make a file in %1").arg(target.absolutePath()));
    return -1;
}

// `notOpened` starts true, so each failure before the temporary file exists reports it. It turns
// false as soon as a descriptor is held, so later failures are write failures.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* why, bool* notOpened) {
    if (notOpened) *notOpened = true;
    const QFileInfo target(path);
    if (target.isDir()) return failWith(why, QStringLiteral("%1 is a folder").arg(path));
    QString made;
    const int fd = createFileBeside(path, &made, why);
    if (fd < 0) return false;
    const QByteArray name = QFile::encodeName(made);
    if (notOpened) *notOpened = false;

    // Closes and removes the temporary file, so a failed write leaves nothing beside `path`. The
    // errno value is passed in because close and unlink may overwrite errno.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(name.constData());
        return failWith(why, QStringLiteral("cannot write %1: %2").arg(path, errnoText(err)));
    };
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    // write may take fewer bytes than asked. With 10000 bytes and a first write of 4096, the next
    // call starts at offset 4096 with 5904 left.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        // Interrupted by a signal before anything was written: the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        // Zero bytes written while bytes remain is treated as a full disk, so the loop cannot spin
        // forever.
        if (n == 0) return abandon(ENOSPC);
        p += n;
        left -= n;
    }
    // An error from close counts as a failed write: the temporary file goes and `path` is left as
    // it was.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.constData());
        return failWith(why, QStringLiteral("cannot write %1: %2").arg(path, errnoText(err)));
    }
    // The temporary file sits in the same folder, so rename replaces `path` in one step. Readers
    // see either the old file or the whole new one.
    if (::rename(name.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(name.constData());
        return failWith(why, QStringLiteral("cannot write %1: %2").arg(path, errnoText(err)));
    }
    return true;
}

bool moveFileIntoPlace(const QString& source, const QString& destination, QString* why) {
    const QByteArray from = QFile::encodeName(source);
    if (::rename(from.constData(), QFile::encodeName(destination).constData()) == 0) return true;
    // Only EXDEV, a different file system, falls through to the copy. Every other rename error is
    // final.
    if (errno != EXDEV)
        return failWith(why, QStringLiteral("cannot write %1: %2").arg(destination, errnoText(errno)));
    // Another file system: copied whole beside the destination, then renamed over it.
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return failWith(why, QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
    // The whole source is read into memory before anything is written.
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return failWith(why, QStringLiteral("cannot read %1: %2").arg(source, in.errorString()));
    in.close();
    // If writing fails the source is left in place, so the file exists in at least one spot.
    if (!writeFileAtomically(destination, bytes, why)) return false;
    ::unlink(from.constData());
    return true;
}

bool saveImageAtomically(const QImage& image, const QString& path, const char* format, int quality,
                         QString* why, bool* notOpened) {
    // Starts false so that a failed encoding is not reported as an unopened file. The encoding
    // happens wholly in memory, so an encoder error never touches the disk.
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
    // An empty path is false without calling stat. stat follows links, so a link to a regular file
    // counts.
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace kanvo
