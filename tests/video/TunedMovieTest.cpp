// SPDX-License-Identifier: GPL-3.0-or-later
// Movies made with a style strength or kept colours: every frame is mixed with the frame the
// style tool was given, watermark included.

#include "MediaFixtures.h"
#include "MovieFixture.h"
#include "MovieStylizer.h"
#include "TestSupport.h"
#include "Watermark.h"

#include <gtest/gtest.h>

using namespace kanvo;

namespace {

class TunedMovieTest : public test::MovieFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MovieFixture::SetUp());
        red = test::writeFile(dir.filePath("models/red.model"), "fill #ff0000");
    }

    Result run(const QString& source, const QString& output, const StyleMixOptions& options) {
        MovieStylizer op(source, output, red, {});
        op.setStyleMix(options);
        op.start();
        if (!op.waitUntilFinished(300000)) return {Result::Kind::failure, "timed out"};
        return *op.result();
    }

    QString red;
};

} // namespace

TEST_F(TunedMovieTest, StrengthZeroGivesTheWatermarkedSourceFrames) {
    const QString source =
        test::makeMovie(dir.filePath("clip.mov"), 320, 240, 1, {"-c:v", "libx264", "-qp", "0"}, "10");
    ASSERT_FALSE(source.isEmpty());
    const QString output = dir.filePath("out.mov");
    const Result r = run(source, output, {0, false});
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();

    const WatermarkLayout mark = Watermark::computeWatermarkLayout(
        320, 240, 60, 20, 90000000, Watermark::IconPosition::bottomRight, 0.5, 30);
    // The watermark's rectangle in rows counted from the top.
    const QRect markArea(int(mark.watermarkX), int(240 - mark.watermarkY - mark.watermarkHeight),
                         int(mark.watermarkWidth), int(mark.watermarkHeight));
    const QRect above(0, 0, 320, markArea.top() - 4);
    for (double t : {0.0, 0.5, 0.9}) {
        const QImage in = test::frameAt(source, t).convertToFormat(QImage::Format_RGB32);
        const QImage out = test::frameAt(output, t).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(out.size(), in.size());
        // The tool painted every frame red; none of it may show, only the codec's loss.
        EXPECT_LT(test::meanDifference(in, out, above), 4.0) << t;
        // The watermark is part of what the tool was given, so it stays.
        EXPECT_GT(test::meanDifference(in, out, markArea.adjusted(2, 2, -2, -2)), 10.0) << t;
    }
}

TEST_F(TunedMovieTest, KeptColoursTakeOnlyTheBrightnessOfTheStyle) {
    // A grey movie painted red with kept colours stays grey, at red's brightness.
    const QString source = dir.filePath("grey.mov");
    ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=160x120:rate=10:duration=0.5", "-c:v",
                              "libx264", "-pix_fmt", "yuv420p", source}));
    const QString output = dir.filePath("out.mov");
    const Result r = run(source, output, {100, true});
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
    const QColor c = test::frameAt(output, 0.2).pixelColor(40, 40);
    EXPECT_NEAR(c.red(), c.green(), 6);
    EXPECT_NEAR(c.green(), c.blue(), 6);
    EXPECT_NEAR(StyleMix::luma(c.red(), c.green(), c.blue()), StyleMix::luma(255, 0, 0), 6);
}
