// SPDX-License-Identifier: GPL-3.0-or-later
#include "PngWriter.h"
#include "GenError.h"
#include "PngReader.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

using namespace kanvo::gen;

namespace {

// Makes a deterministic RGB picture. The generator is seeded from the size, so a case gives the
// same noise on every run. Without noise, byte i holds i*7/5 cut to 8 bits (byte 10 holds 14), a
// repeating ramp that deflate shrinks well.
RgbImage picture(int width, int height, bool noise) {
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    std::mt19937 random(static_cast<unsigned>(width * 31 + height));
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(i * 7 / 5);
    return image;
}

// Writes through writePng and reads the file back with Qt's own PNG reader, which checks
// every chunk's CRC and the zlib stream's checksum, compressed or stored.
QImage roundTrip(const RgbImage& image, const QString& path, PngDeflate mode) {
    // EXPECT_GE rather than ASSERT_GE, because gtest's fatal assertions can only be used in
    // functions that return void.
    const int fd = open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    writePng(image, fd, mode);
    close(fd);
    // Converting to packed 3-byte RGB lets callers compare each scan line with memcmp against the
    // source rows. Only width*3 bytes are compared, so any padding Qt keeps at the end of a row is
    // ignored.
    return QImage(path, "png").convertToFormat(QImage::Format_RGB888);
}

} // namespace

TEST(PngWriter, StandardReadersGetEveryPixelBack) {
    QTemporaryDir dir;
    // Single pixels, odd sizes, pictures split into several parts, rows longer than a part,
    // and noise that deflate cannot shrink.
    const struct {
        int width, height;
        bool noise;
    } cases[] = {{1, 1, false},    {5, 3, true},      {640, 480, false},
                 {641, 479, true}, {100000, 2, true}, {1, 90000, false}};
    for (const auto& c : cases)
        for (const PngDeflate mode : {PngDeflate::Compressed, PngDeflate::Stored}) {
            const RgbImage image = picture(c.width, c.height, c.noise);
            const QImage back = roundTrip(image, dir.filePath(QStringLiteral("out.png")), mode);
            // Printed as 0 or 1 with each failure, to tell the two deflate modes apart.
            const bool stored = mode == PngDeflate::Stored;
            ASSERT_EQ(back.size(), QSize(c.width, c.height)) << c.width << "x" << c.height << " " << stored;
            bool same = true;
            // Stops at the first row that differs; one failure per case is enough to report it.
            for (int y = 0; y < c.height && same; ++y)
                same = std::memcmp(back.constScanLine(y),
                                   image.pixels.data() + static_cast<std::size_t>(y) * c.width * 3,
                                   static_cast<std::size_t>(c.width) * 3) == 0;
            EXPECT_TRUE(same) << c.width << "x" << c.height << " " << stored;
        }
}

TEST(PngWriter, AFailedWriteIsAnError) {
    // Opened read-only, so every write to this descriptor fails, and writePng must report that as
    // a GenError rather than return normally.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_THROW(writePng(picture(8, 8, false), fd), GenError);
    close(fd);
}

// The tool's own PNG reader against Qt's on every colour type and depth: the same RGB
// (16-bit samples within one level of rounding), alpha dropped without blending.
TEST(PngReader, GivesQtsPixelsForEveryColourType) {
    QTemporaryDir dir;
    // A 37 x 23 noise picture (851 pixels), saved below in each colour type Qt can write.
    const RgbImage base = picture(37, 23, true);
    QImage rgb(base.width, base.height, QImage::Format_RGB888);
    for (int y = 0; y < base.height; ++y)
        std::memcpy(rgb.scanLine(y), base.pixels.data() + static_cast<std::size_t>(y) * base.width * 3,
                    static_cast<std::size_t>(base.width) * 3);
    QImage alpha = rgb.convertToFormat(QImage::Format_ARGB32);
    // Alpha is (x*7 + y) mod 256 with the RGB part kept; over 37 columns and 23 rows every one of
    // the 256 levels appears, for example level 100 at x 14, y 2.
    for (int y = 0; y < alpha.height(); ++y)
        for (int x = 0; x < alpha.width(); ++x)
            alpha.setPixel(x, y,
                           (alpha.pixel(x, y) & 0xffffff) | (static_cast<unsigned>((x * 7 + y) % 256) << 24));
    const struct {
        const char* name;
        QImage image;
        int tolerance;
    } cases[] = {
        {"rgb", rgb, 0},
        {"rgba", alpha, 0},
        {"grey", rgb.convertToFormat(QImage::Format_Grayscale8), 0},
        {"grey16", rgb.convertToFormat(QImage::Format_Grayscale16), 1},
        {"rgb16", rgb.convertToFormat(QImage::Format_RGBX64), 1},
        {"rgba16", alpha.convertToFormat(QImage::Format_RGBA64), 1},
        {"palette", rgb.convertToFormat(QImage::Format_Indexed8), 0},
        {"palette with transparency", alpha.convertToFormat(QImage::Format_Indexed8), 0},
        {"mono", rgb.convertToFormat(QImage::Format_Mono), 0},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".png"));
        ASSERT_TRUE(c.image.save(path, "png")) << c.name;
        // looksLikePng has to recognise every file Qt wrote before readPng is tried on it.
        ASSERT_TRUE(looksLikePng(path.toStdString())) << c.name;
        // Allows up to 1,000,000 pixels, well above the 851 here.
        const RgbImage ours = readPng(path.toStdString(), c.name, 1'000'000, 1);
        QImage theirs = QImage(path, "png");
        // Only the cases with alpha are converted, so Qt's side is read in one format for all of
        // them; ours has no alpha channel to compare.
        if (theirs.hasAlphaChannel()) theirs = theirs.convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(ours.width, theirs.width()) << c.name;
        ASSERT_EQ(ours.height, theirs.height()) << c.name;
        int worst = 0;
        for (int y = 0; y < ours.height; ++y)
            for (int x = 0; x < ours.width; ++x) {
                const QRgb q = theirs.pixel(x, y);
                const std::uint8_t* o =
                    ours.pixels.data() + (static_cast<std::size_t>(y) * ours.width + x) * 3;
                // Keeps the largest absolute difference of any channel over the whole picture, so
                // a single bad pixel fails the case.
                worst = std::max(
                    {worst, std::abs(o[0] - qRed(q)), std::abs(o[1] - qGreen(q)), std::abs(o[2] - qBlue(q))});
            }
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
    // Size limits apply before the pixels are decoded.
    const std::string rgbPath = dir.filePath(QStringLiteral("rgb.png")).toStdString();
    // One pixel below the 851 the picture holds, so the limit alone has to make readPng throw.
    EXPECT_THROW(readPng(rgbPath, "rgb", 37 * 23 - 1, 1), GenError);
    // The same picture, within the pixel limit, must also be refused when the last argument is 24
    // instead of 1.
    EXPECT_THROW(readPng(rgbPath, "rgb", 1'000'000, 24), GenError);
}
