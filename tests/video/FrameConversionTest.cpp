// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"
#include "ZadizazOperation.h"
#include "buffertonsimage.h"

#include <QColor>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace kanvo;

namespace {

std::array<int, 4> bytesAt(const PixelBuffer& b, int x, int y) {
    const uint8_t* p = b.row(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

TEST(FrameConversion, PictureToBufferIsAlphaRedGreenBlueBottomAligned) {
    QImage picture(3, 2, QImage::Format_RGB32);
    picture.fill(QColor(10, 20, 30));
    picture.setPixelColor(0, 0, QColor(200, 100, 50)); // top-left
    PixelBufferRef buffer = buffertonsimage().fastImageFromNSImage(picture);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width(), 3);
    EXPECT_EQ(buffer->height(), 2);
    EXPECT_EQ(bytesAt(*buffer, 0, 0), (std::array<int, 4>{255, 200, 100, 50}));
    EXPECT_EQ(bytesAt(*buffer, 2, 1), (std::array<int, 4>{255, 10, 20, 30}));

    // Translucent pixels come out as drawn over black.
    QImage half(1, 1, QImage::Format_ARGB32);
    half.fill(QColor(200, 0, 0, 128));
    EXPECT_NEAR(bytesAt(*buffertonsimage().fastImageFromNSImage(half), 0, 0)[1], 100, 2);
    EXPECT_FALSE(buffertonsimage().fastImageFromNSImage(QImage()));
}

TEST(FrameConversion, DrawingIsClippedToTheBufferAndAlignedAtTheBottomLeft) {
    PixelBufferRef frame = PixelBuffer::create(4, 3);
    QImage large(6, 5, QImage::Format_RGB32);
    large.fill(Qt::blue);
    large.setPixelColor(0, 4, Qt::red); // bottom-left of the picture
    buffertonsimage::drawImage(large, *frame);
    EXPECT_EQ(bytesAt(*frame, 0, 2), (std::array<int, 4>{255, 255, 0, 0}));
    EXPECT_EQ(bytesAt(*frame, 3, 0), (std::array<int, 4>{255, 0, 0, 255}));

    PixelBufferRef wide = PixelBuffer::create(2, 2);
    QImage small(1, 1, QImage::Format_RGB32);
    small.fill(Qt::green);
    buffertonsimage::drawImage(small, *wide);
    EXPECT_EQ(bytesAt(*wide, 0, 1), (std::array<int, 4>{255, 0, 255, 0})); // bottom-left
    EXPECT_EQ(bytesAt(*wide, 0, 0), (std::array<int, 4>{255, 0, 0, 0}));   // untouched

    buffertonsimage().adjustPixelBuffer(*frame, *wide);
    EXPECT_EQ(bytesAt(*wide, 0, 1), (std::array<int, 4>{255, 255, 0, 0}));
}

TEST(FrameConversion, SavedFrameIsAPngWhateverTheNameAndReplacesAnOldFile) {
    QTemporaryDir dir;
    PixelBufferRef frame = PixelBuffer::create(5, 4);
    uint8_t* p = frame->row(1) + 4 * 2;
    p[1] = 250, p[2] = 10, p[3] = 20;
    const QString target = test::writeFile(dir.filePath("frame.jpg"), "old contents");
    ASSERT_TRUE(buffertonsimage().saveImage(*frame, target));
    QImageReader reader(target);
    EXPECT_EQ(reader.format(), "png");
    const QImage back = reader.read();
    EXPECT_EQ(back.size(), QSize(5, 4));
    EXPECT_EQ(back.pixelColor(2, 1), QColor(250, 10, 20));
    EXPECT_EQ(back.pixelColor(0, 0), QColor(0, 0, 0));
    EXPECT_FALSE(buffertonsimage().saveImage(*frame, dir.filePath("no/such/folder/f.png")));
}

TEST(FrameStep, StyleIndexAlongTheMovie) {
    const struct {
        double progress;
        int count, index;
    } cases[] = {{0.2, 3, 0}, {0.5, 3, 1},  {0.9, 3, 2}, {1.0, 3, 2},  {1.3, 3, 2},
                 {0.0, 4, 0}, {-0.1, 4, 0}, {NAN, 4, 0}, {0.99, 1, 0}, {0.5, 0, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(ZadizazOperation::styleIndex(c.progress, c.count), c.index)
            << c.progress << " of " << c.count;
}

TEST(FrameStep, ProgressIsTheFramesEndAsAShareOfTheMovie) {
    const MediaTime zero = MediaTime::zero();
    const MediaTime tenSeconds = MediaTime::make(10000000, 1, 1000000);
    // 30 frames a second in a 1/15360 time base: the first frame ends at 1/300.
    EXPECT_NEAR(ZadizazOperation::frameProgress(MediaTime::make(0, 1, 15360), MediaTime::make(512, 1, 15360),
                                                zero, tenSeconds),
                1.0 / 300, 1e-9);
    EXPECT_NEAR(ZadizazOperation::frameProgress(MediaTime::make(9 * 15360 + 14848, 1, 15360),
                                                MediaTime::make(512, 1, 15360), zero, tenSeconds),
                1.0, 1e-9);
    // Without a duration the frame counts up to its start.
    EXPECT_NEAR(
        ZadizazOperation::frameProgress(MediaTime::make(5, 1, 1), MediaTime::invalid(), zero, tenSeconds),
        0.5, 1e-9);
    // A movie of unknown length reports no share rather than a division by zero.
    EXPECT_EQ(ZadizazOperation::frameProgress(MediaTime::make(5, 1, 1), MediaTime::invalid(), zero,
                                              MediaTime::indefinite()),
              0.0);
}

} // namespace
