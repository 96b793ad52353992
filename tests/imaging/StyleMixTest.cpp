// SPDX-License-Identifier: GPL-3.0-or-later
#include "StyleMix.h"

#include "TestSupport.h"
#include "UserDefaults.h"
#include "Watermark.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace kanvo;

namespace {

// A picture whose pixels run through many colours, away from black and white so that a
// luma change never has to be clipped.
QImage gradient(int w, int h, int seed) {
    // Each channel is 60 plus a value modulo 130, so it stays within 60..189. The seed shifts the
    // pattern, so seeds 1 and 7 give two different pictures of the same size.
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y,
                         qRgb(60 + (x * 7 + seed * 13) % 130, 60 + (y * 5 + seed * 29) % 130,
                              60 + ((x + y) * 3 + seed * 31) % 130));
    return img;
}

// Chroma by the full-range YCbCr weights JPEG uses, written out here so the colour check does not
// lean on StyleMix; luma comes from StyleMix itself.
double cb(QRgb c) {
    return 128 - 0.168736 * qRed(c) - 0.331264 * qGreen(c) + 0.5 * qBlue(c);
}
double cr(QRgb c) {
    return 128 + 0.5 * qRed(c) - 0.418688 * qGreen(c) - 0.081312 * qBlue(c);
}
double lumaOf(QRgb c) {
    return StyleMix::luma(qRed(c), qGreen(c), qBlue(c));
}

struct MixCase {
    int strength;
    bool colours;
};

// The body below runs once for each MixCase passed to INSTANTIATE_TEST_SUITE_P.
class StyleMixTable : public testing::TestWithParam<MixCase> {};

} // namespace

// Every pixel of the result against the formula, for the picture and the movie frame paths.
TEST_P(StyleMixTable, followsTheFormulaForPicturesAndFrames) {
    const MixCase c = GetParam();
    const StyleMixOptions options{c.strength, c.colours};
    const QImage prepared = gradient(37, 23, 1);
    const QImage stylized = gradient(37, 23, 7);
    // The picture path, checked below against the formula and against the frame path.
    const QImage result = StyleMix::mix(prepared, stylized, options);
    ASSERT_EQ(result.size(), prepared.size());

    // The frame path: a frame holding the stylized picture, mixed in place.
    PixelBufferRef frame = PixelBuffer::create(37, 23);
    ASSERT_TRUE(frame);
    // Each frame pixel is four bytes: 0xff first, then red, green and blue copied from the
    // stylized picture.
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const QRgb s = stylized.pixel(x, y);
            std::uint8_t* px = frame->row(y) + 4 * x;
            px[0] = 0xff, px[1] = std::uint8_t(qRed(s)), px[2] = std::uint8_t(qGreen(s)),
            px[3] = std::uint8_t(qBlue(s));
        }
    StyleMix::mixIntoFrame(prepared, *frame, options);

    // Strength is a percentage, so 50 gives a share of 0.5.
    const double share = c.strength / 100.0;
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const QRgb p = prepared.pixel(x, y), s = stylized.pixel(x, y), r = result.pixel(x, y);
            const std::uint8_t* f = frame->row(y) + 4 * x;
            // The frame must hold exactly what the picture path produced. The comparison sets the
            // picture result's alpha to 0xff, since only the colour is shared.
            ASSERT_EQ(qRgb(f[1], f[2], f[3]), (r & 0xffffffu) | 0xff000000u) << "frame and picture differ";
            // The leading byte stays 0xff after mixing in place.
            ASSERT_EQ(f[0], 0xff);
            if (!c.colours) {
                if (c.strength == 0) {
                    ASSERT_EQ(r, p);
                }
                if (c.strength == 100) {
                    ASSERT_EQ(r, s);
                }
                // The 0.51 tolerance allows rounding to the nearest level plus a little float
                // error. With share 0.5, p at 61 and s at 62, the exact 61.5 may become 61 or 62.
                ASSERT_NEAR(qRed(r), qRed(p) + share * (qRed(s) - qRed(p)), 0.51);
                ASSERT_NEAR(qGreen(r), qGreen(p) + share * (qGreen(s) - qGreen(p)), 0.51);
                ASSERT_NEAR(qBlue(r), qBlue(p) + share * (qBlue(s) - qBlue(p)), 0.51);
            } else {
                // Colour from the prepared picture, brightness moved share of the way to the
                // stylized one's: within the rounding of whole levels.
                ASSERT_NEAR(cb(r), cb(p), 1.0) << x << "," << y;
                ASSERT_NEAR(cr(r), cr(p), 1.0) << x << "," << y;
                ASSERT_NEAR(lumaOf(r), lumaOf(p) + share * (lumaOf(s) - lumaOf(p)), 1.0) << x << "," << y;
            }
        }
}

// Three strengths, with and without kept colours; the name generator gives test names such as 50
// and 50_colours.
INSTANTIATE_TEST_SUITE_P(Strengths, StyleMixTable,
                         testing::Values(MixCase{0, false}, MixCase{50, false}, MixCase{100, false},
                                         MixCase{0, true}, MixCase{50, true}, MixCase{100, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.strength) +
                                    (info.param.colours ? "_colours" : "");
                         });

TEST(StyleMix, keptColoursOfAGreyPictureGiveItsBrightnessOnly) {
    // A grey input has no chroma: the result is grey at the stylized picture's luma.
    QImage grey(4, 4, QImage::Format_RGB32);
    grey.fill(qRgb(128, 128, 128));
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(qRgb(200, 40, 40));
    // Both inputs are flat 4 x 4 fills, so pixel (1, 1) stands for all of them; strength 100 moves
    // luma the whole way.
    const QRgb r = StyleMix::mix(grey, red, {100, true}).pixel(1, 1);
    EXPECT_EQ(qRed(r), qGreen(r));
    EXPECT_EQ(qGreen(r), qBlue(r));
    EXPECT_NEAR(qRed(r), StyleMix::luma(200, 40, 40), 1.0);
}

TEST(StyleMix, stylizedPictureOfAnotherSizeIsScaledToThePreparedOne) {
    QImage prepared(40, 30, QImage::Format_RGB32);
    prepared.fill(qRgb(10, 20, 30));
    QImage stylized(44, 32, QImage::Format_ARGB32);
    stylized.fill(qRgb(110, 120, 130));
    // The 44 x 32 stylized picture is scaled to 40 x 30 before mixing. Both are flat, so scaling
    // cannot change the colour, and half way from (10, 20, 30) to (110, 120, 130) is (60, 70, 80).
    const QImage r = StyleMix::mix(prepared, stylized, {50, false});
    EXPECT_EQ(r.size(), QSize(40, 30));
    EXPECT_EQ(r.pixel(20, 15), qRgb(60, 70, 80));
}

TEST(StyleMix, filesAreMixedAndTheDefaultLeavesTheOutputUntouched) {
    QTemporaryDir dir;
    const QString prepared = dir.filePath("prepared.png"), out = dir.filePath("out.png");
    QImage p(8, 8, QImage::Format_RGB32), s(8, 8, QImage::Format_RGB32);
    p.fill(qRgb(0, 0, 0));
    s.fill(qRgb(200, 100, 50));
    ASSERT_TRUE(Watermark::writeImage(p, prepared, 100));
    ASSERT_TRUE(Watermark::writeImage(s, out, 100));
    // Keeps the bytes as written, so the default run can be compared byte for byte.
    const QByteArray before = test::readFile(out);

    // The stylized file is also the output; default options must leave its bytes exactly as they
    // were.
    EXPECT_TRUE(StyleMix::mixFiles(prepared, out, out, {}));
    EXPECT_EQ(test::readFile(out), before);

    ASSERT_TRUE(StyleMix::mixFiles(prepared, out, out, {50, false}));
    const auto mixed = Watermark::readImage(out);
    ASSERT_TRUE(mixed);
    // Half way from black to (200, 100, 50) is (100, 50, 25); only RGB is compared.
    EXPECT_EQ(mixed->pixel(3, 3) & 0xffffff, qRgb(100, 50, 25) & 0xffffff);

    QString error;
    // A missing prepared file makes mixFiles return false and fill the error text.
    EXPECT_FALSE(StyleMix::mixFiles(dir.filePath("missing.png"), out, out, {50, false}, &error));
    EXPECT_FALSE(error.isEmpty());
}
