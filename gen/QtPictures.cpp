// SPDX-License-Identifier: GPL-3.0-or-later
// The picture decoders and encoders of Qt Gui, for every format but PNG, in a module of
// their own: gen loads it only for such a picture, and its runs on PNG pictures start
// without Qt Gui and the thirty libraries it brings.
#include "PictureCodecs.h"

#include "GenError.h"
#include "PictureSize.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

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

// Qt's own diagnostics (decoder warnings and the like) would add lines of their own; the
// failure they accompany is reported once, as the "error: " line.
void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

RgbImage decode(const std::string& path, const std::string& label) {
    const QString qpath = QString::fromStdString(path);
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

std::string encode(const RgbImage& image, const std::string& format) {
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
    return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

// Runs `work` with Qt's own diagnostics dropped; false with the message when it throws
// (exceptions do not cross the module's edge).
template <typename Work> bool guarded(std::string& error, Work work) {
    try {
        qInstallMessageHandler(dropQtMessage);
        work();
        return true;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

} // namespace

} // namespace kanvo::gen

using kanvo::gen::RgbImage;

// The entry points, of PictureCodecs.h's types.
extern "C" bool kanvoGenDecodePicture(const std::string& path, const std::string& label, RgbImage& out,
                                      std::string& error) {
    static_assert(std::is_same_v<decltype(&kanvoGenDecodePicture), kanvo::gen::DecodePicture>);
    return kanvo::gen::guarded(error, [&] { out = kanvo::gen::decode(path, label); });
}

extern "C" bool kanvoGenEncodePicture(const RgbImage& image, const std::string& format, std::string& encoded,
                                      std::string& error) {
    static_assert(std::is_same_v<decltype(&kanvoGenEncodePicture), kanvo::gen::EncodePicture>);
    return kanvo::gen::guarded(error, [&] { encoded = kanvo::gen::encode(image, format); });
}
