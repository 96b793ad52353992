// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures kept at their size and the stroke scale, through the packaged kanvo and the real
// gen.
#include "Package.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace kanvo;

namespace {

// Mean absolute Laplacian of the grey levels: how much fine detail a picture holds.
double fineDetail(const QImage& picture) {
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 1; y + 1 < grey.height(); ++y) {
        const uchar* up = grey.constScanLine(y - 1);
        const uchar* line = grey.constScanLine(y);
        const uchar* down = grey.constScanLine(y + 1);
        for (int x = 1; x + 1 < grey.width(); ++x)
            sum += std::abs(4 * line[x] - line[x - 1] - line[x + 1] - up[x] - down[x]);
    }
    return sum / (double(grey.width() - 2) * (grey.height() - 2));
}

class PictureSize : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestPackage::haveTools()) GTEST_SKIP() << "gen or gen-mkmodel not built";
        pkg = std::make_unique<TestPackage>(QStringList{"ink"});
        ASSERT_TRUE(pkg->ok());
    }
    QString result(const QString& name) const { return QDir(work.path()).filePath("out/" + name); }
    std::unique_ptr<TestPackage> pkg;
    QTemporaryDir work;
};

} // namespace

// A picture above the limit keeps its size and is named "original"; a stroke scale gives a
// result of the same size, named after it.
TEST_F(PictureSize, OriginalSizeKeepsThePictureAndTheStrokeScaleItsSize) {
    const QString picture = test::writePicture(work.path() + "/cat.jpg", 1500, 1000);
    const QString out = work.path() + "/out";
    const struct {
        QStringList options;
        const char* name;
    } cases[] = {
        {{"--original-size"}, "Kanvo - cat - ink original.jpg"},
        {{"--original-size", "--stroke-scale", "200"}, "Kanvo - cat - ink strokes 200% original.jpg"},
        {{"--stroke-scale=150"}, "Kanvo - cat - ink strokes 150% 0.4MP.jpg"},
    };
    for (const auto& c : cases) {
        QByteArray stdOut, stdErr;
        ASSERT_EQ(
            pkg->run(QStringList{"--stylize", picture, "--style", "ink", "--output-dir", out} + c.options,
                     &stdOut, &stdErr),
            0)
            << stdErr.toStdString();
        EXPECT_EQ(stdOut.trimmed().toStdString(), result(c.name).toStdString());
        const QImage made(result(c.name));
        if (c.options.contains("--original-size"))
            EXPECT_EQ(made.size(), QSize(1500, 1000)) << c.name;
        else
            EXPECT_LE(made.width() * made.height(), 400000) << c.name;
    }
}

// The point of the stroke scale, with a real style: at 200 % a 4-megapixel picture comes out
// at the same size with visibly larger strokes, so with far less fine detail.
TEST_F(PictureSize, StrokeScale200PaintsLargerStrokesAtTheSameSize) {
    const QString style = test::sharedPath("models/udnie.npz");
    if (!QFileInfo(style).isFile()) GTEST_SKIP() << "the shared styles are not beside the project";
    ASSERT_TRUE(QFile::copy(style, QDir(pkg->root()).filePath("share/kanvo/models/udnie.npz")));
    const QImage houses(test::sharedPath("testdata/houses_320x240.png"));
    ASSERT_FALSE(houses.isNull());
    const QString picture = work.path() + "/houses.png";
    ASSERT_TRUE(houses.scaled(2400, 1800, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(picture));

    double detail[2] = {};
    const char* names[2] = {"Kanvo - houses - udnie 4.32MP.png",
                            "Kanvo - houses - udnie strokes 200% 4.32MP.png"};
    for (int i = 0; i < 2; ++i) {
        QStringList args{"--stylize",         picture, "--style",        "udnie",
                         "--max-megapixels",  "4.32",  "--no-watermark", "--output-dir",
                         work.path() + "/out"};
        if (i == 1)
            args << "--stroke-scale"
                 << "200";
        QByteArray stdErr;
        ASSERT_EQ(pkg->run(args, nullptr, &stdErr, 300000), 0) << stdErr.toStdString();
        const QImage made(result(names[i]));
        ASSERT_EQ(made.size(), QSize(2400, 1800)) << names[i];
        detail[i] = fineDetail(made);
    }
    // Measured about a third of it; the strokes' edges stay, their fine texture goes.
    EXPECT_LT(detail[1], 0.6 * detail[0]) << "100 %: " << detail[0] << ", 200 %: " << detail[1];
}

// A picture kept at its size beyond gen's memory budget runs in bands, with the same result
// as in one piece (here a small budget stands for a large picture).
TEST_F(PictureSize, OriginalSizeBeyondTheMemoryBudgetRunsInBands) {
    const QString picture = test::writePicture(work.path() + "/cat.png", 1500, 1000);
    const QString scratch = pkg->home() + "/.cache/kanvo"; // the package's runs have a cache of their own
    QImage made[2];
    for (int banded = 0; banded < 2; ++banded) {
        if (banded) qputenv("KANVO_GEN_MEMORY", "16M");
        const QString out = work.path() + (banded ? "/banded" : "/whole");
        QByteArray stdOut, stdErr;
        const int status =
            pkg->run({"--stylize", picture, "--style", "ink", "--original-size", "--output-dir", out},
                     &stdOut, &stdErr);
        qunsetenv("KANVO_GEN_MEMORY");
        ASSERT_EQ(status, 0) << stdErr.toStdString();
        made[banded] = QImage(QString::fromUtf8(stdOut.trimmed()));
        EXPECT_EQ(made[banded].size(), QSize(1500, 1000));
        // Only the banded pass makes the scratch folder (its files have no name).
        EXPECT_EQ(QFileInfo::exists(scratch), banded == 1);
    }
    EXPECT_EQ(made[0], made[1]);
}
