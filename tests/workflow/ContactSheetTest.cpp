// SPDX-License-Identifier: GPL-3.0-or-later
#include "ContactSheet.h"

#include "Bundle.h"
#include "TestSupport.h"
#include "Watermark.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kanvo;

namespace {

// How many pixels of a row strip stand out from the sheet's dark background (drawn text).
int brightPixels(const QImage& image, const QRect& strip) {
    // Counts pixels whose Qt grey value is above 150, so dark background and tile edges add
    // nothing and only light text drawn in the strip counts.
    int n = 0;
    // QRect's bottom() and right() are inclusive, hence the <= bounds on both loops.
    for (int y = strip.top(); y <= strip.bottom(); ++y)
        for (int x = strip.left(); x <= strip.right(); ++x)
            n += qGray(image.pixel(x, y)) > 150;
    return n;
}

// Finds the centre pixel of a tile from the sheet's grid. Every column and row starts after a
// 12-pixel gap, and each row is a tile plus its label below it. Example: column 1 with 240-wide
// cells gives x = 12 + 1 × 252 + 120 = 384.
QColor centre(const QImage& image, int column, int row, const QSize& cell, int labelHeight) {
    const int gap = 12;
    return image.pixelColor(gap + column * (cell.width() + gap) + cell.width() / 2,
                            gap + row * (cell.height() + labelHeight + gap) + cell.height() / 2);
}

// All three channels must each lie within the tolerance for the colours to count as near.
bool near(const QColor& a, const QColor& b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class ContactSheetTest : public ::testing::Test {
protected:
    // Each test gets a fresh fake package in its own temporary folder, set as the bundle root
    // before the test body runs.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(test::makeFakePackage(dir.filePath("bundle")));
        Bundle::setRoot(dir.filePath("bundle"));
    }
    // Points the root away from the temporary folder, which is removed with the fixture.
    void TearDown() override { Bundle::setRoot({}); }
    QTemporaryDir dir;
};

} // namespace

TEST(ContactSheetFonts, TheHeadlessPlatformHasAFontForTheTitles) {
    // Tile titles need some font, and the message names a package that supplies one.
    EXPECT_FALSE(QFontDatabase::families().isEmpty()) << "install fonts-dejavu-core";
}

TEST_F(ContactSheetTest, OneLabelledTilePerStyleAfterTheOriginal) {
    // Links the fake style tool where the bundle keeps its generator, so the sheet maker runs it.
    ASSERT_TRUE(QFile::link(QStringLiteral(KANVO_FAKE_GEN), dir.filePath("bundle/libexec/kanvo/gen")));
    const QString models = dir.filePath("bundle/share/kanvo/models/");
    test::writeFile(models + "a_red.model", "fill #ff0000");
    test::writeFile(models + "b_broken.model", "fail");
    test::writeFile(models + "c_green.model", "fill #00ff00");
    QImage blue(400, 300, QImage::Format_RGB32);
    blue.fill(QColor(20, 40, 200));
    const QString input = dir.filePath("cat.png");
    ASSERT_TRUE(blue.save(input));

    const QString out = dir.filePath("sheets");
    testing::internal::CaptureStdout();
    // One input is readable and one is missing. The result is 1, yet a sheet is still written for
    // the readable one, and only its path is printed.
    EXPECT_EQ(runContactSheets({input, dir.filePath("missing.png")}, out), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    const QString sheetPath = out + "/Kanvo - cat - styles.jpg";
    EXPECT_EQ(printed, sheetPath.toStdString() + "\n");
    const auto sheet = Watermark::readImage(sheetPath);
    ASSERT_TRUE(sheet);

    // Four tiles of 240 x 180 in two columns and two rows: original, red, broken, green.
    const QSize cell(240, 180);
    // Inverts the sheet height, 12 + 2 × (180 + label + 12). Example: a 440-pixel-high sheet gives
    // a label height of (440 − 12 − 384) / 2 = 22.
    const int labelHeight = (sheet->height() - 12 - 2 * (cell.height() + 12)) / 2;
    // Two columns of 240 with 12-pixel gaps on both sides give 516.
    ASSERT_EQ(sheet->width(), 12 + 2 * (240 + 12));
    ASSERT_GT(labelHeight, 10);
    EXPECT_TRUE(near(centre(*sheet, 0, 0, cell, labelHeight), QColor(20, 40, 200)));
    EXPECT_TRUE(near(centre(*sheet, 1, 0, cell, labelHeight), Qt::red));
    EXPECT_TRUE(near(centre(*sheet, 1, 1, cell, labelHeight), Qt::green));
    // Tile 2, the broken style, sits at column 0, row 1. It must not come near red even at the
    // looser tolerance of 60.
    EXPECT_FALSE(near(centre(*sheet, 0, 1, cell, labelHeight), Qt::red, 60))
        << "the failed style shows a picture";
    for (int i = 0; i < 4; ++i) {
        // Tile i lies at column i % 2 and row i / 2, and its label strip starts right below the
        // tile's picture.
        const QRect label(12 + (i % 2) * (cell.width() + 12),
                          12 + (i / 2) * (cell.height() + labelHeight + 12) + cell.height(), cell.width(),
                          labelHeight);
        EXPECT_GT(brightPixels(*sheet, label), 20) << "tile " << i << " has no title";
    }
}

// Inputs that would share a sheet's name each get their own; a picture too thin to show
// small is said to be so, not unreadable.
TEST_F(ContactSheetTest, EveryInputGetsItsOwnSheet) {
    ASSERT_TRUE(QFile::link(QStringLiteral(KANVO_FAKE_GEN), dir.filePath("bundle/libexec/kanvo/gen")));
    test::writeFile(dir.filePath("bundle/share/kanvo/models/red.model"), "fill #ff0000");
    // Two cat.jpg files in different folders and a cat.png share the sheet name "cat". The
    // expected output numbers the later ones (2) and (3).
    const QString a = test::writePicture(dir.filePath("a/cat.jpg"), 64, 48);
    const QString b = test::writePicture(dir.filePath("b/cat.jpg"), 48, 64);
    const QString c = test::writePicture(dir.filePath("b/cat.png"), 32, 32);
    // A 1 × 4000 picture: its only expected trace is a too-thin message on stderr.
    const QString thin = test::writePicture(dir.filePath("thin.png"), 1, 4000);
    const QString out = dir.filePath("sheets");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(runContactSheets({a, b, c, thin}, out), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    const QString base = out + "/Kanvo - cat - styles";
    EXPECT_EQ(printed, (base + ".jpg\n" + base + " (2).jpg\n" + base + " (3).jpg\n").toStdString());
    EXPECT_NE(errors.find("1\u00d74000 pixels is too thin"), std::string::npos) << errors;
}

TEST_F(ContactSheetTest, NoSheetWithoutStylesOrAWritableFolder) {
    const QString input = test::writePicture(dir.filePath("cat.png"), 64, 48);
    EXPECT_EQ(runContactSheets({input}, dir.filePath("out")), 1); // no styles installed
    test::writeFile(dir.filePath("file"), "not a folder");
    EXPECT_EQ(runContactSheets({input}, dir.filePath("file")), 1); // a failed run, not a usage error
}

TEST_F(ContactSheetTest, RealStyles) {
    const QString models = test::sharedPath("models");
    QStringList styles;
    // Only .npz files are collected, sorted by name, so the tile order is fixed.
    for (const QString& s : QDir(models).entryList({"*.npz"}, QDir::Files, QDir::Name))
        styles << models + "/" + s;
    if (styles.isEmpty()) GTEST_SKIP() << "the shared styles are not beside the project";
#ifndef KANVO_GEN
    GTEST_SKIP() << "the style tool is not built";
#else
    ASSERT_TRUE(QFile::link(QStringLiteral(KANVO_GEN), dir.filePath("bundle/libexec/kanvo/gen")));
    // Left in the build tree for a look.
    const QString out = test::buildPath("tests/contact-sheet");
    QDir().mkpath(out);
    const ContactSheetResult r =
        makeContactSheet(test::sharedPath("testdata/houses_320x240.png"), styles, out);
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    const auto sheet = Watermark::readImage(r.path);
    ASSERT_TRUE(sheet);
    // With nine styles the sheet is three tiles wide: 12 + 3 × 252 = 768.
    EXPECT_EQ(sheet->width(), 12 + 3 * (240 + 12)); // nine tiles: three columns
#endif
}
