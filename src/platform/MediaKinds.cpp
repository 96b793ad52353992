// SPDX-License-Identifier: GPL-3.0-or-later
#include "MediaKinds.h"

#include "Files.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo {

namespace {

// Takes the text after the last '/', then after that name's last '.', in lower case.
// "dir.v2/IMG.JPG" gives "jpg", "dir.v2/README" gives an empty string, and "a." gives an empty
// string.
QString extensionOf(const QString& path) {
    const QString name = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

} // namespace

const std::vector<PictureFormat>& pictureFormats() {
    // Built once on first use. JPEG has two rows, so lookups by type stop at the "jpg" row.
    static const std::vector<PictureFormat> table{
        {"jpg", ImageType::JPEG, "jpeg"},
        {"jpeg", ImageType::JPEG, "jpeg"},
        {"bmp", ImageType::BMP, "bmp"},
        {"png", ImageType::PNG, "png"},
    };
    return table;
}

std::optional<PictureFormat> pictureFormatForPath(const QString& path) {
    const QString ext = extensionOf(path);
    if (ext.isEmpty()) return std::nullopt;
    for (const PictureFormat& format : pictureFormats())
        if (ext == QLatin1String(format.extension)) return format;
    return std::nullopt;
}

const char* writerFormatName(ImageType type) {
    // The first row with the encoding wins; an encoding not in the table gives "".
    for (const PictureFormat& format : pictureFormats())
        if (format.type == type) return format.writerFormat;
    return "";
}

const QStringList& pictureExtensions() {
    // Built once, in the table's order: jpg, jpeg, bmp, png.
    static const QStringList list = [] {
        QStringList out;
        for (const PictureFormat& format : pictureFormats())
            out << QString::fromLatin1(format.extension);
        return out;
    }();
    return list;
}

const QStringList& movieExtensions() {
    static const QStringList list{"mpg", "mov", "m4v", "qt", "mp4"};
    return list;
}

bool isPicturePath(const QString& path) {
    return pictureFormatForPath(path).has_value();
}

bool isMoviePath(const QString& path) {
    const QString ext = extensionOf(path);
    return !ext.isEmpty() && movieExtensions().contains(ext);
}

// The checks run from cheapest to costliest and the first failure gives the message. The order is
// existence, regular file, name, readability, then decodability.
QString whyNotUsable(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    if (path.isEmpty()) return QStringLiteral("No file was given.");
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0) {
        const int err = errno;
        // A missing file or a missing folder along the path both read as "does not exist"; other
        // stat errors give the system's text.
        if (err == ENOENT || err == ENOTDIR) return QStringLiteral("%1 does not exist.").arg(name);
        return QStringLiteral("%1 cannot be opened: %2.")
            .arg(name, QString::fromLocal8Bit(std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) return QStringLiteral("%1 is not a regular file.").arg(name);
    if (!isMediaPath(path))
        return QStringLiteral("%1 is not a picture or movie (%2).")
            .arg(name, (pictureExtensions() + movieExtensions()).join(QStringLiteral(", ")));
    // O_NONBLOCK: should the path have become a FIFO since the check above, the open
    // still returns at once.
    const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The descriptor only tests read permission and is closed straight away.
    if (fd < 0)
        return QStringLiteral("%1 cannot be read: %2.")
            .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    // Only pictures are probed. QImageReader looks at the file's content, so a misnamed or damaged
    // picture is refused here, while movies pass once readable.
    if (isPicturePath(path)) {
        QImageReader reader(path);
        if (!reader.canRead()) return QStringLiteral("%1 is not a picture that can be read.").arg(name);
    }
    return {};
}

} // namespace kanvo
