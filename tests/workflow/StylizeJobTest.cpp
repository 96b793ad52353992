// The stylize job on its own: no application object, no display, no widgets. The style
// tool is the fake gen, whose model files say what it does.

#include "StylizeJob.h"
#include "Bundle.h"
#include "Dispatch.h"
#include "MediaFixtures.h"
#include "Paths.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <gtest/gtest.h>

#include <future>

#include <unistd.h>

using namespace kanvo;

namespace {

class StylizeJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QCoreApplication::instance(), nullptr) << "the job needs no application object";
        ASSERT_TRUE(root.isValid());
        QDir().mkpath(root.path() + "/share/kanvo/models");
        QDir().mkpath(root.path() + "/libexec/kanvo");
        ASSERT_TRUE(QFile::copy(test::sourcePath("resources/Watermark.jpg"),
                                root.path() + "/share/kanvo/Watermark.jpg"));
        ASSERT_TRUE(QFile::link(QStringLiteral(KANVO_FAKE_GEN), root.path() + "/libexec/kanvo/gen"));
        Bundle::setRoot(root.path());
    }
    void TearDown() override { Bundle::setRoot({}); }

    // A style whose fake tool does `what` (see FakeGen.cpp).
    QString addModel(const QString& name, const QByteArray& what) {
        return test::writeFile(root.path() + "/share/kanvo/models/" + name, what);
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
    EXPECT_EQ(test::processesNaming(root.path() + "/libexec/kanvo/gen"), 0);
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
    EXPECT_TRUE(frameFile.startsWith(QString::fromUtf8(qgetenv("XDG_RUNTIME_DIR")) +
                                     QStringLiteral("/io.tessaloo.tempdirectory/job-%1-").arg(getpid())))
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
    const QString working = QString::fromUtf8(qgetenv("XDG_RUNTIME_DIR")) + "/io.tessaloo.tempdirectory/";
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
