// SPDX-License-Identifier: GPL-3.0-or-later
// The stylize job on its own: no application object, no display, no widgets. The style
// tool is the fake gen, whose model files say what it does.

#include "StylizeJob.h"
#include "Bundle.h"
#include "Dispatch.h"
#include "MediaFixtures.h"
#include "Paths.h"
#include "SettingsKeys.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "WorkingFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <unistd.h>

using namespace kanvo;

namespace {

class StylizeJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QCoreApplication::instance(), nullptr) << "the job needs no application object";
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(test::makeFakePackage(root.path(), QStringLiteral(KANVO_FAKE_GEN),
                                          test::sourcePath("resources/Watermark.jpg")));
        Bundle::setRoot(root.path());
    }
    void TearDown() override { Bundle::setRoot({}); }

    // A style whose fake tool does `what` (see FakeGen.cpp).
    QString addModel(const QString& name, const QByteArray& what) {
        return test::writeFile(QDir(root.path()).filePath("share/kanvo/models/" + name), what);
    }
    StylizeRequest request(const QString& input, const QString& style = {}) const {
        StylizeRequest r;
        r.input = input;
        r.movie = StylizeJob::isMoviePath(input);
        r.models = StylizeJob::installedModels();
        r.style = style;
        r.outputFolder = out.path();
        return r;
    }

    // What a run reported, in order, collected on the job's threads.
    struct Log {
        std::mutex mutex;
        QStringList events;
        std::vector<double> fractions;
        int lastFrame = 0;
        int finished = 0;
        void add(const QString& e) {
            std::lock_guard lock(mutex);
            events << e;
        }
    };
    static void record(StylizeJob& job, Log& log) {
        QObject::connect(&job, &StylizeJob::styleStarted,
                         [&](const QString& m) { log.add("started " + StylizeJob::modelTitle(m)); });
        QObject::connect(&job, &StylizeJob::resultMade, [&](const QString& m, const QString&) {
            log.add("made " + StylizeJob::modelTitle(m));
        });
        QObject::connect(&job, &StylizeJob::failed, [&](const QString& m, const QString& text) {
            log.add("failed " + StylizeJob::modelTitle(m) + ": " + text);
        });
        QObject::connect(&job, &StylizeJob::progress, [&](double f, int frame) {
            std::lock_guard lock(log.mutex);
            log.fractions.push_back(f);
            log.lastFrame = std::max(log.lastFrame, frame);
        });
        QObject::connect(&job, &StylizeJob::finished, [&] {
            std::lock_guard lock(log.mutex);
            ++log.finished;
        });
    }
    // Runs the job on a worker thread (the tool is never run on the main thread).
    static void runOnWorker(StylizeJob& job) {
        std::async(std::launch::async, [&] { job.run(); }).get();
    }

    QTemporaryDir root;
    QTemporaryDir work;
    QTemporaryDir out;
};

} // namespace

TEST_F(StylizeJobTest, OneStyleMakesTheNamedResultWithProgressUpToTheEnd) {
    addModel("blue.npz", "fill #0000ff");
    const QString red = addModel("red.model", "fill #ff0000");
    const QString cat = test::writePicture(work.path() + "/cat.png", 1000, 800);
    StylizeRequest r = request(cat, red);
    r.settings.maxMegapixels = 0.2;
    StylizeJob job(r);
    Log log;
    record(job, log);
    runOnWorker(job);

    const QString made = out.path() + "/Kanvo - cat - red 0.2MP.png";
    EXPECT_EQ(log.events, (QStringList{"started red", "made red"}));
    EXPECT_EQ(log.finished, 1);
    EXPECT_EQ(job.results(), QStringList{made});
    const QImage result(made);
    ASSERT_FALSE(result.isNull());
    EXPECT_LE(result.width() * result.height(), 200000); // the run's own limit, not the stored one
    EXPECT_EQ(result.pixelColor(10, 10), QColor(255, 0, 0));
    ASSERT_FALSE(log.fractions.empty());
    EXPECT_TRUE(std::is_sorted(log.fractions.begin(), log.fractions.end()));
    EXPECT_DOUBLE_EQ(log.fractions.back(), 1.0);
}

TEST_F(StylizeJobTest, AllStylesRunLastFirstAndAFailureIsReportedWithItsReason) {
    addModel("a.npz", "fill #00ff00");
    addModel("b.npz", "fail");
    addModel("c.model", "negate");
    const QString cat = test::writePicture(work.path() + "/cat.jpg", 40, 30);
    StylizeJob job(request(cat));
    EXPECT_EQ(job.stylesToRun().size(), 3);
    Log log;
    record(job, log);
    runOnWorker(job);

    ASSERT_EQ(log.events.size(), 6) << log.events.join(" | ").toStdString();
    EXPECT_EQ(log.events.mid(0, 3), (QStringList{"started c", "made c", "started b"}));
    EXPECT_TRUE(
        log.events.at(3).startsWith("failed b: Could not create the media with the style \u201cb\u201d"))
        << log.events.at(3).toStdString();
    EXPECT_TRUE(log.events.at(3).contains("error:")) << "the tool's own error line is the reason";
    EXPECT_EQ(log.events.mid(4), (QStringList{"started a", "made a"}));
    EXPECT_EQ(job.failedStyles(), QStringList{"b"});
    EXPECT_EQ(job.results(), (QStringList{out.path() + "/Kanvo - cat - c 0.4MP.jpg",
                                          out.path() + "/Kanvo - cat - a 0.4MP.jpg"}));
    EXPECT_FALSE(QFileInfo::exists(out.path() + "/Kanvo - cat - b 0.4MP.jpg"));
    EXPECT_EQ(log.finished, 1);
    // The share done only grows from style to style, up to the whole.
    EXPECT_TRUE(std::is_sorted(log.fractions.begin(), log.fractions.end()));
    ASSERT_FALSE(log.fractions.empty());
    EXPECT_DOUBLE_EQ(log.fractions.back(), 1.0);
}

TEST_F(StylizeJobTest, NoStylesFailsAtOnceAndStillFinishes) {
    StylizeJob job(request(test::writePicture(work.path() + "/cat.png", 20, 20)));
    Log log;
    record(job, log);
    runOnWorker(job);
    ASSERT_EQ(log.events.size(), 1);
    EXPECT_TRUE(log.events.first().contains("No styles are installed"));
    EXPECT_EQ(log.finished, 1);
}

TEST_F(StylizeJobTest, StopEndsTheToolAndTheRunWithoutAResult) {
    const QString started = work.path() + "/tool-started";
    addModel("a.npz", "fill #00ff00");
    addModel("slow.npz", "wait " + started.toUtf8());
    StylizeJob job(request(test::writePicture(work.path() + "/cat.png", 40, 30)));
    Log log;
    record(job, log);
    auto running = std::async(std::launch::async, [&] { job.run(); });
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(started); }, std::chrono::seconds(20)));
    job.stop();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    running.get();
    EXPECT_TRUE(job.isStopped());
    EXPECT_EQ(log.events, QStringList{"started slow"}); // no result, no failure, no next style
    EXPECT_EQ(log.finished, 1);
    EXPECT_TRUE(job.results().isEmpty());
    EXPECT_TRUE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_EQ(test::processesNaming(QDir(root.path()).filePath("libexec/kanvo/gen")), 0);
}

TEST_F(StylizeJobTest, MovieWithOneStyleIsMadeInThatStyleCountingFrames) {
    addModel("green.npz", "fill #00ff00");
    const QString blue = addModel("zblue.npz", "fill #0000ff");
    const QString clip = test::makeMovie(work.path() + "/clip.mp4", 64, 48, 0.5, {}, "8");
    ASSERT_FALSE(clip.isEmpty());
    StylizeRequest r = request(clip, blue);
    r.settings.allStylesOneVideo = true; // applies to "all styles" only
    r.settings.removeWatermark = true;
    StylizeJob job(r);
    EXPECT_TRUE(job.request().movie);
    Log log;
    record(job, log);
    QString frameFile;
    QObject::connect(&job, &StylizeJob::pictureToShow, [&](const QString& p) {
        std::lock_guard lock(log.mutex);
        frameFile = p;
    });
    runOnWorker(job);
    // The frame file lived in the job's own folder, which went with the job.
    EXPECT_TRUE(frameFile.startsWith(
        QDir(QString::fromUtf8(qgetenv("XDG_RUNTIME_DIR"))).filePath(kWorkingFolderName) +
        QStringLiteral("/job-%1-").arg(getpid())))
        << frameFile.toStdString();
    EXPECT_TRUE(frameFile.endsWith("/Anything.png"));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(frameFile).path()));

    const QString movie = out.path() + "/Kanvo - clip - zblue.mp4";
    EXPECT_EQ(log.events, (QStringList{"started zblue", "made zblue"}));
    EXPECT_EQ(job.results(), QStringList{movie});
    EXPECT_EQ(log.lastFrame, 4);
    for (double at : {0.0, 0.3}) { // all-styles mode would paint the first half green
        const QImage frame = test::frameAt(movie, at);
        ASSERT_FALSE(frame.isNull()) << at;
        const QColor c = frame.pixelColor(frame.width() / 2, frame.height() / 2);
        EXPECT_LT(c.green(), 40) << "every frame in the chosen style only, at " << at;
        EXPECT_GT(c.blue(), 200) << at;
    }
}

// Every job works in a folder of its own, which goes when the job ends however it ends;
// nothing of a job is left in the working folder.
TEST_F(StylizeJobTest, EachJobWorksInItsOwnFolderRemovedWhenItEnds) {
    const QString started = work.path() + "/tool-started";
    struct Case {
        const char* name;
        QByteArray tool;
        bool stop;
        bool made;
    };
    const Case cases[] = {
        {"made", "fill #00ff00", false, true},
        {"failed", "fail", false, false},
        {"stopped", "wait " + started.toUtf8(), true, false},
    };
    const QString working =
        QDir(QString::fromUtf8(qgetenv("XDG_RUNTIME_DIR"))).filePath(kWorkingFolderName) + "/";
    QStringList folders;
    for (const Case& c : cases) {
        QFile::remove(started);
        const QString style = addModel(QString::fromLatin1(c.name) + ".npz", c.tool);
        // Same-named inputs of two jobs: each job's copy is its own.
        const QString input = test::writePicture(work.path() + "/" + c.name + "/IMG_0001.JPG", 40, 30);
        StylizeJob job(request(input, style));
        QString during, prepared;
        QObject::connect(&job, &StylizeJob::styleFinished, [&](const StylizeJob::Outcome& o) {
            during = job.workingFolder();
            prepared = o.preparedPath;
        });
        auto running = std::async(std::launch::async, [&] { job.run(); });
        if (c.stop) {
            ASSERT_TRUE(
                test::waitUntil([&] { return QFileInfo::exists(started); }, std::chrono::seconds(20)));
            EXPECT_TRUE(QFileInfo(job.workingFolder() + "IMG_0001.JPG").isFile()) << c.name;
            job.stop();
        }
        ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
        running.get();
        EXPECT_EQ(job.results().size(), c.made ? 1 : 0) << c.name;
        ASSERT_TRUE(during.startsWith(working + QStringLiteral("job-%1-").arg(getpid()))) << c.name;
        EXPECT_EQ(prepared, during + "IMG_0001.JPG") << c.name;
        EXPECT_FALSE(folders.contains(during)) << c.name;
        folders << during;
        EXPECT_FALSE(QFileInfo::exists(during)) << c.name;
        EXPECT_TRUE(job.workingFolder().isEmpty()) << c.name;
        EXPECT_TRUE(QDir(working).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << c.name << ": " << QDir(working).entryList().join(' ').toStdString();
    }
}

// Strength and kept colours reach stills: the result is the tool's picture mixed with the
// prepared one (what the tool was given), under a name that says so; the default run keeps
// its old name and the tool's picture.
TEST_F(StylizeJobTest, StyleMixReachesStillsAndTheirNames) {
    const QString red = addModel("red.model", "fill #ff0000");
    const QString cat = test::writePicture(work.path() + "/cat.png", 120, 90);
    const struct {
        StyleMixOptions mix;
        const char* name;
    } cases[] = {
        {{100, false}, "Kanvo - cat - red 0.4MP.png"},
        {{0, false}, "Kanvo - cat - red 0% 0.4MP.png"},
        {{60, true}, "Kanvo - cat - red 60% colours 0.4MP.png"},
        {{100, true}, "Kanvo - cat - red colours 0.4MP.png"},
    };
    for (const auto& c : cases) {
        StylizeRequest r = request(cat, red);
        r.settings.styleMix = c.mix;
        StylizeJob job(r);
        // Read on the job's thread while the run's working files are there.
        QImage prepared;
        QObject::connect(&job, &StylizeJob::styleFinished,
                         [&](const StylizeJob::Outcome& o) { prepared = QImage(o.preparedPath); });
        runOnWorker(job);

        const QString made = out.path() + "/" + c.name;
        ASSERT_EQ(job.results(), QStringList{made}) << c.name;
        ASSERT_FALSE(prepared.isNull());
        prepared = prepared.convertToFormat(QImage::Format_RGB32);
        QImage painted(prepared.size(), QImage::Format_RGB32);
        painted.fill(Qt::red);
        const QImage result = QImage(made).convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(result, StyleMix::mix(prepared, painted, c.mix)) << c.name;
        if (c.mix.strengthPercent == 0) {
            EXPECT_EQ(result, prepared) << "strength 0 is the prepared picture";
        }
        if (c.mix.isIdentity()) {
            EXPECT_EQ(result, painted) << "the default run is the tool's picture";
        }
    }
}

// Strength and colours reach every frame of a movie and its name; so does steadiness.
TEST_F(StylizeJobTest, TuningAndSteadinessReachMovies) {
    const QString red = addModel("red.model", "fill #ff0000");
    const QString clip = test::makeMovie(work.path() + "/clip.mp4", 64, 48, 0.5, {}, "8");
    ASSERT_FALSE(clip.isEmpty());
    StylizeRequest r = request(clip, red);
    r.settings.removeWatermark = true;
    r.settings.styleMix = {0, true};
    StylizeJob tuned(r);
    runOnWorker(tuned);
    const QString movie = out.path() + "/Kanvo - clip - red 0% colours.mp4";
    ASSERT_EQ(tuned.results(), QStringList{movie});
    const QImage source = test::frameAt(clip, 0.25), made = test::frameAt(movie, 0.25);
    ASSERT_FALSE(made.isNull());
    ASSERT_EQ(made.size(), source.size());
    QImage painted(made.size(), QImage::Format_RGB32);
    painted.fill(Qt::red);
    EXPECT_LT(test::meanDifference(made, source), 8.0)
        << "strength 0 shows the source, only the codec's loss";
    EXPECT_GT(test::meanDifference(made, painted), 60.0);

    // A still scene with noise, through a style that magnifies every change: steady frames
    // change less from one to the next than plain ones.
    const QString boil = addModel("boil.model", "boil");
    const QString still = test::stillNoisyMovie(work.path() + "/still.mov", 1);
    ASSERT_FALSE(still.isEmpty());
    double change[2] = {0, 0};
    for (const bool steady : {false, true}) {
        StylizeRequest s = request(still, boil);
        s.settings.removeWatermark = true;
        s.settings.steadyMovies = steady;
        s.nameSuffix = steady ? " steady" : " plain";
        StylizeJob job(s);
        runOnWorker(job);
        ASSERT_EQ(job.results().size(), 1);
        const QImage a = test::frameAt(job.results().first(), 0.5),
                     b = test::frameAt(job.results().first(), 0.6);
        ASSERT_FALSE(a.isNull());
        ASSERT_FALSE(b.isNull());
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                change[steady] += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
    }
    EXPECT_LT(change[1], 0.6 * change[0]) << "plain " << change[0] << ", steady " << change[1];
}

// The pass phrase of encrypted models is read with the other settings and travels with the
// run down to the tool.
TEST(StylizeSettingsTest, ThePassPhraseIsReadWithTheOtherSettings) {
    UserDefaults::setObject(SettingsKeys::modelPassPhrase, QStringLiteral("another phrase"));
    EXPECT_EQ(StylizeSettings::fromUserDefaults().tool.passPhrase, "another phrase");
    UserDefaults::remove(SettingsKeys::modelPassPhrase);
    EXPECT_EQ(StylizeSettings::fromUserDefaults().tool.passPhrase, "MoonlightOverQuietHarbor");
}

TEST(StylizeSettingsTest, StyleMixComesFromTheSettingsWithinRange) {
    UserDefaults::remove(QStringLiteral("styleStrength"));
    UserDefaults::remove(QStringLiteral("keepOriginalColours"));
    EXPECT_EQ(StylizeSettings::storedStyleMix(), (StyleMixOptions{100, false}));
    EXPECT_TRUE(StylizeSettings::storedStyleMix().isIdentity());

    UserDefaults::setDouble(QStringLiteral("styleStrength"), 60);
    UserDefaults::setBool(QStringLiteral("keepOriginalColours"), true);
    EXPECT_EQ(StylizeSettings::storedStyleMix(), (StyleMixOptions{60, true}));
    UserDefaults::setDouble(QStringLiteral("styleStrength"), 0);
    EXPECT_EQ(StylizeSettings::storedStyleMix().strengthPercent, 0);
    UserDefaults::setObject(QStringLiteral("styleStrength"), QStringLiteral(" 35 "));
    EXPECT_EQ(StylizeSettings::storedStyleMix().strengthPercent, 35);
    // Anything that is not a whole percentage takes the full style, never a guess such as 0.
    for (const QVariant& bad : {QVariant(250), QVariant(-1), QVariant(0.001), QVariant(QStringLiteral("50%")),
                                QVariant(QString()), QVariant(QStringLiteral("abc")),
                                QVariant(QStringLiteral("1e400")), QVariant(QStringLiteral("nan"))}) {
        UserDefaults::setObject(QStringLiteral("styleStrength"), bad);
        EXPECT_EQ(StylizeSettings::storedStyleMix().strengthPercent, 100) << bad.toString().toStdString();
    }
}

// A picture kept at its size reaches the tool whole, however far beyond the limit, and its
// result is named "original"; a stroke scale has the tool work on a reduced copy whose
// result comes back at the prepared picture's size, without the finest detail.
TEST_F(StylizeJobTest, OriginalSizeAndStrokeScaleReachStills) {
    const QString red = addModel("red.model", "fill #ff0000");
    const QString keep = addModel("keep.model", "keep");
    // 60 megapixels: far above the limit, and above what a reader admits by default.
    QImage large(10000, 6000, QImage::Format_RGB32);
    large.fill(QColor(40, 90, 160));
    const QString largePath = work.path() + "/large.jpg";
    ASSERT_TRUE(large.save(largePath, "jpg", 90));
    large = QImage();
    // One-pixel stripes: the finest detail a picture has.
    QImage stripes(400, 300, QImage::Format_RGB32);
    stripes.fill(Qt::black);
    for (int x = 0; x < stripes.width(); x += 2)
        for (int y = 0; y < stripes.height(); ++y)
            stripes.setPixel(x, y, qRgb(255, 255, 255));
    const QString stripesPath = work.path() + "/stripes.png";
    ASSERT_TRUE(stripes.save(stripesPath));

    const struct {
        QString input, model;
        PictureSizing sizing;
        const char* name;
        QSize size;
    } cases[] = {
        {largePath, red, {true, 100}, "Kanvo - large - red original.jpg", {10000, 6000}},
        {stripesPath, keep, {true, 100}, "Kanvo - stripes - keep original.png", {400, 300}},
        {stripesPath, keep, {true, 200}, "Kanvo - stripes - keep strokes 200% original.png", {400, 300}},
        {stripesPath, keep, {false, 50}, "Kanvo - stripes - keep strokes 50% 0.06MP.png", {282, 212}},
    };
    for (const auto& c : cases) {
        StylizeRequest r = request(c.input, c.model);
        r.settings.removeWatermark = true;
        r.settings.maxMegapixels = 0.06;
        r.settings.sizing = c.sizing;
        StylizeJob job(r);
        QImage prepared; // read on the job's thread while the run's working files are there
        QObject::connect(&job, &StylizeJob::styleFinished, [&](const StylizeJob::Outcome& o) {
            if (o.preparedPath.endsWith(".png")) prepared = QImage(o.preparedPath);
        });
        QString failure;
        QObject::connect(&job, &StylizeJob::failed,
                         [&](const QString&, const QString& why) { failure = why; });
        runOnWorker(job);
        const QString made = out.path() + "/" + c.name;
        ASSERT_EQ(job.results(), QStringList{made}) << c.name << ": " << failure.toStdString();
        const QImage result = QImage(made).convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(result.size(), c.size) << c.name;
        if (c.model == keep) {
            ASSERT_EQ(prepared.size(), c.size);
            const double difference = test::meanDifference(result, prepared);
            if (c.sizing.strokeScalePercent == 100)
                EXPECT_EQ(difference, 0) << "no stroke scale: the tool's picture as it is";
            else if (c.sizing.strokeScalePercent > 100)
                EXPECT_GT(difference, 40) << c.name << ": the stripes are finer than the reduced copy holds";
            else
                EXPECT_LT(difference, 8) << c.name << ": an enlarged copy keeps what the picture holds";
        }
    }
}

// Movies keep their size and strokes whatever the pictures' sizing, and their names say
// nothing of it.
TEST_F(StylizeJobTest, MoviesKeepTheirSizeStrokesAndNames) {
    const QString keep = addModel("keep.model", "keep");
    const QString clip = test::makeMovie(work.path() + "/clip.mp4", 64, 48, 0.5, {}, "8");
    ASSERT_FALSE(clip.isEmpty());
    StylizeRequest r = request(clip, keep);
    r.settings.removeWatermark = true;
    r.settings.sizing = {true, 200};
    StylizeJob job(r);
    runOnWorker(job);
    const QString movie = out.path() + "/Kanvo - clip - keep.mp4";
    ASSERT_EQ(job.results(), QStringList{movie});
    const QImage source = test::frameAt(clip, 0.25), made = test::frameAt(movie, 0.25);
    ASSERT_EQ(made.size(), source.size());
    EXPECT_LT(test::meanDifference(made, source), 8.0) << "frames as they came, only the codec's loss";
}
