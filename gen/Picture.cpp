// SPDX-License-Identifier: GPL-3.0-or-later
#include "Picture.h"

#include "GenError.h"
#include "PngReader.h"
#include "PngWriter.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

// Some decoder libraries print their complaints straight to stderr; while a picture is
// decoded, stderr points at /dev/null so that a failure is reported once, by our own line.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

} // namespace

RgbImage readPicture(const std::string& path) {
    const QString qpath = QString::fromStdString(path);
    const QFileInfo info(qpath);
    const std::string label = "picture " + path;
    if (!info.exists()) throw GenError("cannot read " + label + ": no such file");
    if (!info.isFile()) throw GenError("cannot read " + label + ": not a file");
    if (info.size() == 0) throw GenError("cannot read " + label + ": the file is empty");
    // PNG, the movie frames' format, by libpng itself: a third of the time of the generic
    // reader on a full-HD frame.
    if (looksLikePng(path)) return readPng(path, label, kMaxPixels, kMinSide);

    const QuietStderr quiet;
    QImageReader reader(qpath);
    reader.setAutoTransform(false);
    reader.setDecideFormatFromContent(true);
    // Room for the largest accepted picture at 16 bits per channel with alpha.
    reader.setAllocationLimit(static_cast<int>(kMaxPixels * 8 / (1024 * 1024)) + 1);
    if (!reader.canRead()) throw GenError("cannot read " + label + ": not a picture in a known format");
    // The size the file declares bounds the memory before decoding; the decoded picture is
    // held to both limits.
    const QSize size = reader.size();
    if (size.isValid()) checkPictureSize(label, size.width(), size.height(), kMaxPixels, 0);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        throw GenError("cannot read " + label + ": " + reader.errorString().toStdString());
    checkPictureSize(label, image.width(), image.height());

    RgbImage rgb;
    rgb.width = image.width();
    rgb.height = image.height();
    rgb.pixels.resize(static_cast<std::size_t>(rgb.width) * rgb.height * 3);
    if (image.hasAlphaChannel()) {
        // Unpremultiplied colour with the alpha channel dropped (not blended onto a background).
        image = image.convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) throw GenError("cannot convert " + label + " to RGB");
        for (int y = 0; y < rgb.height; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            std::uint8_t* dst = rgb.pixels.data() + static_cast<std::size_t>(y) * rgb.width * 3;
            for (int x = 0; x < rgb.width; ++x) {
                dst[3 * x] = static_cast<std::uint8_t>(qRed(line[x]));
                dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(line[x]));
                dst[3 * x + 2] = static_cast<std::uint8_t>(qBlue(line[x]));
            }
        }
        return rgb;
    }
    image = image.convertToFormat(QImage::Format_RGB888);
    if (image.isNull()) throw GenError("cannot convert " + label + " to RGB");
    for (int y = 0; y < rgb.height; ++y)
        std::memcpy(rgb.pixels.data() + static_cast<std::size_t>(y) * rgb.width * 3, image.constScanLine(y),
                    static_cast<std::size_t>(rgb.width) * 3);
    return rgb;
}

std::string outputFormat(const std::string& path) {
    const QString suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower();
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg")) return "jpeg";
    if (suffix == QLatin1String("png")) return "png";
    if (suffix == QLatin1String("bmp")) return "bmp";
    return {};
}

void writePicture(const RgbImage& image, const std::string& format, int fd, PngDeflate png) {
    if (format == "png") {
        writePng(image, fd, png);
        return;
    }
    QImage q(image.width, image.height, QImage::Format_RGB888);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(q.scanLine(y), image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3,
                    static_cast<std::size_t>(image.width) * 3);
    // Encoded in memory, then written with every error's cause: a QFile under the encoder
    // reports a full disk as an unknown error.
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, QByteArray::fromStdString(format));
    if (format == "jpeg") writer.setQuality(100);
    if (!writer.write(q)) throw GenError("cannot encode the output: " + writer.errorString().toStdString());
    const char* p = encoded.constData();
    std::size_t left = static_cast<std::size_t>(encoded.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw GenError(std::string("cannot write the output: ") + std::strerror(n < 0 ? errno : ENOSPC));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace kanvo::gen
