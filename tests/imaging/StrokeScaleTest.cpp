// SPDX-License-Identifier: GPL-3.0-or-later
#include "StrokeScale.h"
#include "Watermark.h"

#include <QColor>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kanvo;

// Each side is divided by percent/100, rounded to nearest with halves going up, then raised to the
// minimum passed last, here 4. At 200%, 1001 x 999 gives 500.5 x 499.5, so 501 x 500. At 400%, 730
// x 547 gives 183 x 137, and 10 x 6 gives 2.5 x 1.5, both raised to 4. At 50% the sides double.
TEST(StrokeScale, TheToolsSizeIsTheFullSizeOverTheScaleAndNeverBelowTheMinimum) {
    const struct {
        QSize full;
        int percent;
        QSize reduced;
    } cases[] = {
        {{2400, 1800}, 200, {1200, 900}}, {{2400, 1800}, 100, {2400, 1800}}, {{1001, 999}, 200, {501, 500}},
        {{730, 547}, 50, {1460, 1094}},   {{730, 547}, 400, {183, 137}},     {{10, 6}, 400, {4, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrokeScale::reducedSize(c.full, c.percent, 4), c.reduced)
            << c.full.width() << "x" << c.full.height() << " at " << c.percent;
}

// A flat colour must come out unchanged at the corners and the centre, and as opaque RGB32,
// whether the picture is halved, enlarged four times or bent to an odd size such as 91 x 59.
TEST(StrokeScale, ResampledPicturesAreOpaqueAtTheAskedSizeAndKeepFlatColours) {
    QImage flat(90, 60, QImage::Format_RGB888);
    flat.fill(QColor(200, 30, 90));
    for (const QSize size : {QSize(45, 30), QSize(360, 240), QSize(91, 59)}) {
        const QImage out = StrokeScale::resampled(flat, size);
        ASSERT_EQ(out.size(), size);
        EXPECT_EQ(out.format(), QImage::Format_RGB32);
        for (const QPoint p : {QPoint(0, 0), QPoint(size.width() / 2, size.height() / 2),
                               QPoint(size.width() - 1, size.height() - 1)})
            EXPECT_EQ(out.pixel(p), qRgb(200, 30, 90)) << size.width() << "x" << size.height();
    }
    // A null picture gives a null result instead of a picture of the asked size.
    EXPECT_TRUE(StrokeScale::resampled(QImage(), {10, 10}).isNull());
}

// The style tool's working copy is written fast, and still holds every pixel exactly.
TEST(StrokeScale, AWorkingCopyPngKeepsEveryPixel) {
    QTemporaryDir dir;
    // Channels taken from x, y and their product wrap through all byte values, so neighbouring
    // pixels differ and any lossy step would show.
    QImage picture(300, 200, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb((x * 7) & 0xff, (y * 13) & 0xff, (x * y) & 0xff));
    const QString path = dir.filePath("copy.png");
    // Quality 100 with the working-copy use; the read-back picture must equal the source exactly.
    ASSERT_TRUE(Watermark::writeImage(picture, path, 100, Watermark::Use::workingCopy));
    EXPECT_EQ(QImage(path).convertToFormat(QImage::Format_RGB32), picture);
}
