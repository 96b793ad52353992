// SPDX-License-Identifier: GPL-3.0-or-later
#include "StylePreviews.h"

#include "Bundle.h"
#include "MediaFixtures.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "StyleToolRunner.h"
#include "TestSupport.h"
#include "WorkingFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace kanvo;

namespace {

// The folder the previews and jobs work in; the first test checks that previews leave nothing in
// it but their own "previews-" entries.
QString workingFolder() {
    return QDir(QString::fromUtf8(qgetenv("XDG_RUNTIME_DIR"))).filePath(kWorkingFolderName);
}

// Each test gets its own temporary folder holding a package made by makeFakePackage, which Bundle
// is pointed at; TearDown clears that root so it does not outlast the removed folder.
class StylePreviewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(test::makeFakePackage(path("bundle")));
        Bundle::setRoot(path("bundle"));
    }
    void TearDown() override { Bundle::setRoot({}); }

    void useTool(const QString& program) {
        // QFile::link never replaces an existing entry, so each test can choose its tool once.
        ASSERT_TRUE(QFile::link(program, path("bundle/libexec/kanvo/gen")));
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    // A model file for the stand-in tool (see tests/video/FakeGen.cpp).
    QString model(const QString& name, const QByteArray& behaviour) {
        // Writes the model's behaviour text to models/<name>.model and returns that path, which is
        // what setModels takes.
        return test::writeFile(path("models/" + name + ".model"), behaviour);
    }

    QTemporaryDir dir;
};

// previewReady fills models and previews side by side, in arrival order; previewsFinished only
// bumps the count.
struct Seen {
    QStringList models;
    QList<QImage> previews;
    int finished = 0;
};

// The lambdas hold seen by reference, so the connections must be broken before seen goes away.
void watch(StylePreviews& previews, Seen& seen) {
    QObject::connect(&previews, &StylePreviews::previewReady, [&seen](const QString& m, const QImage& p) {
        seen.models << m;
        seen.previews << p;
    });
    QObject::connect(&previews, &StylePreviews::previewsFinished,
                     [&seen](const QString&) { ++seen.finished; });
}

} // namespace

TEST_F(StylePreviewsTest, EveryStyleThatWorksGivesASmallPreviewInOrder) {
    useTool(QStringLiteral(KANVO_FAKE_GEN));
    // Only red and green make a picture; broken fails and silent does nothing, and neither may
    // produce a preview.
    const QString red = model("red", "fill #ff0000"), broken = model("broken", "fail"),
                  green = model("green", "fill #00ff00"), silent = model("silent", "nothing");
    // 1200 × 400 comes back with its long side at 160: 400 × 160 / 1200 = 53.3, so 160 × 53; the
    // 320 × 240 movie gives 160 × 120.
    const QString picture = test::writePicture(path("wide.jpg"), 1200, 400);
    const QString movie = test::makeMovie(path("clip.mov"), 320, 240, 0.5, {"-c:v", "libx264"}, "10");
    ASSERT_FALSE(movie.isEmpty());

    // The tools' console text is no job's progress: nothing of it is posted.
    std::atomic<int> posted{0};
    // Counts every toolText notification posted during both rounds.
    const NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
        Notifications::toolText, [&posted](const Payload&) { ++posted; });
    StylePreviews previews;
    previews.setModels({red, broken, green, silent});
    // One StylePreviews serves both inputs in turn, each with a fresh Seen.
    for (const auto& [input, size] :
         {std::pair{picture, QSize(160, 53)}, std::pair{movie, QSize(160, 120)}}) {
        Seen seen;
        watch(previews, seen);
        previews.setInput(input);
        ASSERT_TRUE(test::waitUntil([&] { return seen.finished == 1; }, std::chrono::seconds(30)));
        EXPECT_EQ(seen.models, (QStringList{red, green})) << "failed styles give no preview";
        ASSERT_EQ(seen.previews.size(), 2);
        EXPECT_EQ(seen.previews[0].size(), size);
        // The colours tie each preview to its model, proving the order of delivery follows the
        // order of setModels.
        EXPECT_EQ(seen.previews[0].pixelColor(10, 10), QColor(Qt::red));
        EXPECT_EQ(seen.previews[1].pixelColor(10, 10), QColor(Qt::green));
        // Drops this round's connections before its Seen leaves scope, so the next round's signals
        // reach only the new Seen.
        previews.disconnect();
    }
    EXPECT_EQ(posted.load(), 0);
    // The job's working files are never touched: only the previews' own subfolder.
    const QStringList entries = QDir(workingFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // The joined list in the message shows any entry that does not belong to the previews.
    EXPECT_TRUE(entries.filter(QRegularExpression("^previews-")).size() == entries.size())
        << entries.join(' ').toStdString();
}

TEST_F(StylePreviewsTest, ANewInputStopsTheRunningToolAndDropsTheOldPreviews) {
    useTool(QStringLiteral(KANVO_FAKE_GEN));
    const QString marker = path("tool-is-running");
    const QString hang = model("hang", "wait " + marker.toUtf8()), red = model("red", "fill #ff0000");
    const QString wide = test::writePicture(path("wide.png"), 300, 100);
    const QString tall = test::writePicture(path("tall.png"), 100, 300);

    StylePreviews previews;
    Seen seen;
    watch(previews, seen);
    // The hang model writes the marker and then waits, so the first red preview arrives while the
    // second style is still running.
    previews.setModels({red, hang, red});
    previews.setInput(wide);
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(marker); }, std::chrono::seconds(20)));
    ASSERT_TRUE(test::waitUntil([&] { return seen.models.size() == 1; }));
    EXPECT_EQ(seen.previews[0].size(), QSize(160, 53));
    // Exactly one tool process is running with the hang model named in it.
    EXPECT_EQ(test::processesNaming(hang), 1);

    previews.setModels({red});
    previews.setInput(tall);
    // The superseded round never reports its end, so the first finished comes from the tall round.
    ASSERT_TRUE(test::waitUntil([&] { return seen.finished == 1; }, std::chrono::seconds(20)));
    EXPECT_TRUE(test::waitUntil([&] { return test::processesNaming(hang) == 0; }))
        << "the tool was not stopped";
    ASSERT_EQ(seen.previews.size(), 2) << "the old input's remaining styles were announced";
    // The 100 × 300 picture scales to 160 × 53.3 on its long side, so 53 × 160.
    EXPECT_EQ(seen.previews[1].size(), QSize(53, 160));

    // Cancelling ends a round without a word.
    QFile::remove(marker);
    previews.setModels({hang, red});
    previews.setInput(wide);
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(marker); }, std::chrono::seconds(20)));
    previews.cancel();
    EXPECT_TRUE(test::waitUntil([&] { return test::processesNaming(hang) == 0; }));
    // A later round's end comes after anything the cancelled round could still deliver.
    previews.setModels({});
    previews.setInput(wide);
    ASSERT_TRUE(test::waitUntil([&] { return seen.finished == 2; }));
    // The red after hang in the cancelled round never arrives.
    EXPECT_EQ(seen.previews.size(), 2);
}

TEST_F(StylePreviewsTest, DestroyingWhileAToolRunsEndsIt) {
    useTool(QStringLiteral(KANVO_FAKE_GEN));
    const QString marker = path("tool-is-running");
    const QString hang = model("hang", "wait " + marker.toUtf8());
    {
        StylePreviews previews;
        previews.setModels({hang});
        previews.setInput(test::writePicture(path("p.png"), 64, 64));
        ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(marker); }, std::chrono::seconds(20)));
    }
    EXPECT_EQ(test::processesNaming(hang), 0);
}

TEST_F(StylePreviewsTest, RealStylesAllGivePreviews) {
    const QString models = test::sharedPath("models");
    const QStringList styles = QDir(models).entryList({"*.npz"}, QDir::Files, QDir::Name);
    // GTEST_SKIP returns from the test, so the tool is linked only when it is built.
    if (styles.isEmpty()) GTEST_SKIP() << "the shared styles are not beside the project";
#ifndef KANVO_GEN
    GTEST_SKIP() << "the style tool is not built";
#else
    useTool(QStringLiteral(KANVO_GEN));
#endif
    QStringList paths;
    for (const QString& s : styles)
        paths << models + "/" + s;
    const QString photo = test::sharedPath("testdata/houses_320x240.png");

    StylePreviews previews;
    Seen seen;
    watch(previews, seen);
    previews.setModels(paths);
    QElapsedTimer clock;
    clock.start();
    previews.setInput(photo);
    ASSERT_TRUE(test::waitUntil([&] { return seen.finished == 1; }, std::chrono::seconds(120)));
    std::printf("%lld styles previewed in %lld ms\n", static_cast<long long>(paths.size()),
                static_cast<long long>(clock.elapsed()));
    // Every shared style must yield a preview, in the order given.
    EXPECT_EQ(seen.models, paths);
    for (const QImage& p : seen.previews)
        EXPECT_EQ(p.size(), QSize(160, 120));
}

TEST_F(StylePreviewsTest, ThePassPhraseTravelsInTheEnvironmentOfEncryptableStylesOnly) {
    const QString runs = path("runs.log");
    test::writeScript(
        path("bundle/libexec/kanvo/gen"),
        ("#!/bin/sh\necho \"${KANVO_GEN_PASSPHRASE-unset}|$*\" >> '" + runs + "'\ncp \"$7\" \"$6\"\n")
            .toUtf8());
    const QString npz = test::writeFile(path("models/x.npz"), "model");
    const QString plain = model("y", "model");
    // Set in the test's own environment to check that the tool never inherits it.
    qputenv("KANVO_GEN_PASSPHRASE", "inherited phrase");
    StylePreviews previews;
    Seen seen;
    watch(previews, seen);
    previews.setModels({npz, plain});
    ToolOptions options;
    options.passPhrase = "the run's own phrase";
    previews.setToolOptions(options);
    previews.setInput(test::writePicture(path("p.png"), 64, 48));
    const bool finished = test::waitUntil([&] { return seen.finished == 1; }, std::chrono::seconds(20));
    // Unset before the ASSERT so a failure does not leave the variable set for later tests.
    qunsetenv("KANVO_GEN_PASSPHRASE");
    ASSERT_TRUE(finished);
    EXPECT_EQ(seen.models, (QStringList{npz, plain}));
    QFile log(runs);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    // Only the .npz model's run gets the phrase set through the options.
    EXPECT_EQ(lines[0].section('|', 0, 0), options.passPhrase);
    EXPECT_EQ(lines[1].section('|', 0, 0), "unset") << "an inherited phrase is never handed on";
    for (const QString& line : lines)
        EXPECT_FALSE(line.section('|', 1).contains(options.passPhrase)) << "on the command line";
}

// A small copy stands as the job's input stands: upright, with the picture's orientation tag
// applied (a phone photo taken sideways), whether it is decoded at full or reduced size.
TEST(StylePreviewsSmallCopy, AppliesThePicturesOrientation) {
    QTemporaryDir dir;
    // Widths 40 and 400 give pictures 40 × 20 and 400 × 200, each with a red band over its left
    // quarter.
    for (const int width : {40, 400}) {
        QImage picture(width, width / 2, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < width / 4; ++x)
                picture.setPixel(x, y, qRgb(255, 0, 0)); // left band
        const QString path = test::writeFile(dir.filePath(QStringLiteral("sideways%1.jpg").arg(width)),
                                             test::jpegRotatedByExif(picture));
        const QImage small = StylePreviews::smallCopy(path, 20);
        ASSERT_FALSE(small.isNull()) << width;
        // Turned upright, the picture is half as wide as it is tall, so with a long side of 20 it
        // becomes 10 × 20.
        EXPECT_EQ(small.size(), QSize(10, 20)) << width;
        // Turned a quarter clockwise: the left band is on top.
        EXPECT_GT(qRed(small.pixel(5, 1)), 200) << width;
        EXPECT_GT(qBlue(small.pixel(5, 18)), 200) << width;
    }
}
