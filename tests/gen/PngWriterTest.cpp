// SPDX-License-Identifier: GPL-3.0-or-later
#include "PngWriter.h"
#include "GenError.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

using namespace kanvo::gen;

namespace {

RgbImage picture(int width, int height, bool noise) {
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    std::mt19937 random(static_cast<unsigned>(width * 31 + height));
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(i * 7 / 5);
    return image;
}

// Writes through writePng and reads the file back with Qt's own PNG reader, which checks
// every chunk's CRC and the zlib stream's checksum.
QImage roundTrip(const RgbImage& image, const QString& path) {
    const int fd = open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    writePng(image, fd);
    close(fd);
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
    for (const auto& c : cases) {
        const RgbImage image = picture(c.width, c.height, c.noise);
        const QImage back = roundTrip(image, dir.filePath(QStringLiteral("out.png")));
        ASSERT_EQ(back.size(), QSize(c.width, c.height)) << c.width << "x" << c.height;
        bool same = true;
        for (int y = 0; y < c.height && same; ++y)
            same = std::memcmp(back.constScanLine(y),
                               image.pixels.data() + static_cast<std::size_t>(y) * c.width * 3,
                               static_cast<std::size_t>(c.width) * 3) == 0;
        EXPECT_TRUE(same) << c.width << "x" << c.height;
    }
}

TEST(PngWriter, AFailedWriteIsAnError) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_THROW(writePng(picture(8, 8, false), fd), GenError);
    close(fd);
}
