// SPDX-License-Identifier: GPL-3.0-or-later
// The window's core on its own: no widget, only a core application for its event loop. The
// style tool is the fake gen, whose model files say what it does.

#include "StylizeSession.h"

#include "Bundle.h"
#include "Desktop.h"
#include "MediaFixtures.h"
#include "StatusTexts.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kanvo;

namespace {

// Makes one style's outcome for the status tests; the output path is simply "out/" put before the
// model path, so "m/b.npz" gives "out/m/b.npz", and no file is written.
StylizeJob::Outcome outcome(const QString& model, bool made, const QString& error = {},
                            bool stopped = false) {
    StylizeJob::Outcome o;
    o.modelPath = model;
    o.made = made;
    o.error = error;
    o.stopped = stopped;
    o.outputPath = "out/" + model;
    return o;
}

// The three models handed to statusAfterStyle; the all-styles cases feed their outcomes c, b, a,
// the last first, and the expected "of 3" in the partial texts matches these three entries.
const QStringList kModels{"m/a.npz", "m/b.npz", "m/c.model"};
// Suffix the expected partial status carries while styles remain; its leading space joins it to "N
// of 3 styles done.".
const QString kReveal = " Click on the picture to reveal the latest in the file manager.";

} // namespace

// What the window says after each style, for every kind of job.
TEST(StatusAfterStyle, FollowsTheOutcomesOfAJob) {
    // One call's expectation: the status text, whether the window should announce the result, and
    // whether the job counts as over after this outcome.
    struct Step {
        StylizeJob::Outcome outcome;
        QString text;
        bool announce;
        bool done;
    };
    // A label for SCOPED_TRACE, whether the job runs every style, its steps in call order, and the
    // short failure names the tally should hold at the end, such as "b" for "m/b.npz".
    struct Case {
        const char* what;
        bool allStyles;
        std::vector<Step> steps;
        QStringList failures;
    };
    // Built with failureText rather than written out, so these cases do not pin that wording; only
    // its use as the status is checked.
    const QString failedB = StylizeJob::failureText("m/b.npz", "bad model");
    // A movie that carries every style in one file: a single outcome ends the job with the plain
    // created text even though allStyles is true.
    StylizeJob::Outcome oneMovie = outcome("m/c.model", true);
    oneMovie.holdsAllStyles = true;
    const Case cases[] = {
        {"one style made", false, {{outcome("m/b.npz", true), StatusTexts::created, true, true}}, {}},
        {"one style failed", false, {{outcome("m/b.npz", false, "bad model"), failedB, false, true}}, {"b"}},
        {"one style stopped", false, {{outcome("m/b.npz", false, {}, true), "", false, true}}, {}},
        {"every style made, the last first",
         true,
         {{outcome("m/c.model", true), "Crunching data... 1 of 3 styles done." + kReveal, false, false},
          {outcome("m/b.npz", true), "Crunching data... 2 of 3 styles done." + kReveal, false, false},
          {outcome("m/a.npz", true), StatusTexts::created, true, true}},
         {}},
        {"every style, one failed",
         true,
         {{outcome("m/c.model", true), "Crunching data... 1 of 3 styles done." + kReveal, false, false},
          {outcome("m/b.npz", false, "bad model"), failedB, false, false},
          {outcome("m/a.npz", true),
           "Media created, but these styles failed: b (bad model). Click on the picture to reveal it.", true,
           true}},
         {"b"}},
        {"every style failed",
         true,
         {{outcome("m/c.model", false, "no tool"), StylizeJob::failureText("m/c.model", "no tool"), false,
           false},
          {outcome("m/b.npz", false, "bad model"), failedB, false, false},
          {outcome("m/a.npz", false, "last"), "No media created: every style failed (last).", false, true}},
         {"c", "b", "a"}},
        {"one movie through every style", true, {{oneMovie, StatusTexts::created, true, true}}, {}},
    };
    // Each case gets a fresh JobTally because the tally builds up over the steps of one job; a
    // shared one would carry counts and failures into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobTally tally;
        for (const Step& s : c.steps) {
            // Example, "every style, one failed": c made gives "1 of 3", b failed gives its
            // failure text, and a made ends the job with the mixed text naming b (bad model) and
            // announce true; resultMade always mirrors the outcome's made flag.
            const StatusUpdate u = statusAfterStyle(s.outcome, kModels, c.allStyles, tally);
            EXPECT_EQ(u.text, s.text);
            EXPECT_EQ(u.resultMade, s.outcome.made);
            EXPECT_EQ(u.announce, s.announce);
            EXPECT_EQ(u.jobDone, s.done);
        }
        // Whole-list comparison, so order counts: in "every style failed" the names come out c, b,
        // a, the order the outcomes were given.
        EXPECT_EQ(tally.failures, c.failures);
    }
}

namespace {

// Each test gets a fake package under root with the fake gen and watermark, one session, and lists
// and counters filled by the session's signals.
class StylizeSessionTest : public ::testing::Test {
protected:
    // Only one QCoreApplication may exist in a process, so it is made once and kept; argc and argv
    // are static because QCoreApplication holds on to them for its whole life.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "test_session";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv); // lives to the end
    }
    // Bundle::setRoot comes after makeFakePackage so the gen, watermark and models folder exist
    // before any session looks at the package.
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(test::makeFakePackage(root.path(), QStringLiteral(KANVO_FAKE_GEN),
                                          test::sourcePath("resources/Watermark.jpg")));
        Bundle::setRoot(root.path());
    }
    // The session is destroyed while its package is still the bundle root; the root is then
    // cleared so the next test starts from none.
    void TearDown() override {
        session.reset();
        Bundle::setRoot({});
    }

    // The fake gen acts on the model file's content, so "fill #ff0000" makes a red result and
    // "wait <path>" a run that lasts; returns the written path for go().
    QString addModel(const QString& name, const QByteArray& what) {
        return test::writeFile(QDir(root.path()).filePath("share/kanvo/models/" + name), what);
    }
    // A session on the package as it is now, recording what it reports.
    StylizeSession& makeSession() {
        // Signals are connected before any takeInput or go, so no status, progress or result goes
        // unrecorded; the recording lists belong to the fixture and outlive a replaced session.
        session = std::make_unique<StylizeSession>();
        session->setOutputFolder(out.path());
        StylizeSession* s = session.get();
        QObject::connect(s, &StylizeSession::statusChanged, [this](const QString& t) { statuses << t; });
        QObject::connect(s, &StylizeSession::progress, [this](double f) { fractions.push_back(f); });
        QObject::connect(s, &StylizeSession::pictureToShow, [this](const QString&) { ++pictures; });
        QObject::connect(s, &StylizeSession::resultMade, [this](const QString& p) { results << p; });
        QObject::connect(s, &StylizeSession::idle, [this] { ++idles; });
        QObject::connect(s, &StylizeSession::jobEnded, [this] { ++ended; });
        return *s;
    }
    // Needs both a jobEnded signal and isRunning false; as ended is never reset here, a second
    // wait in one test would pass at once unless the test sets ended back to 0.
    bool waitForJobEnd(int seconds = 60) {
        return test::waitUntil([&] { return ended > 0 && !session->isRunning(); },
                               std::chrono::seconds(seconds));
    }

    // root holds the package, work the inputs, out the folder every session writes its results to.
    QTemporaryDir root;
    QTemporaryDir work;
    QTemporaryDir out;
    std::unique_ptr<StylizeSession> session;
    QStringList statuses;
    std::vector<double> fractions;
    QStringList results;
    int pictures = 0;
    int idles = 0;
    int ended = 0;
};

} // namespace

TEST_F(StylizeSessionTest, AStillRunMakesTheResultTheNextInput) {
    addModel("blue.npz", "fill #0000ff");
    const QString red = addModel("red.model", "fill #ff0000");
    auto& s = makeSession();
    // go refuses while no input is taken, and the status asks for media.
    EXPECT_FALSE(s.go(red)) << "nothing taken in yet";
    EXPECT_EQ(statuses.takeLast(), StatusTexts::dragMedia);

    const QString cat = test::writePicture(work.path() + "/cat.png", 100, 80);
    const auto in = s.takeInput(cat);
    EXPECT_TRUE(in.taken);
    EXPECT_FALSE(in.movie);
    EXPECT_EQ(in.status, StatusTexts::hitGo);
    // go starts the job and returns at once; the run finishes later, seen only through the signals
    // waitForJobEnd watches.
    ASSERT_TRUE(s.go(red));
    EXPECT_TRUE(s.isRunning());
    ASSERT_TRUE(waitForJobEnd());

    // Result name: "Kanvo - " plus the input's base name, the model's base name and the megapixel
    // figure, keeping the input's extension.
    const QString made = out.path() + "/Kanvo - cat - red 0.4MP.png";
    EXPECT_EQ(statuses, (QStringList{StatusTexts::crunching, StatusTexts::created}));
    EXPECT_EQ(results, QStringList{made});
    // A red pixel proves the fake gen acted on this model's "fill #ff0000" and not on the blue
    // one.
    EXPECT_EQ(QImage(made).pixelColor(5, 5), QColor(255, 0, 0));
    EXPECT_EQ(s.input(), made) << "the result is the next input";
    EXPECT_EQ(s.lastResult(), made);
    EXPECT_TRUE(s.lastJobSucceeded());
    // One idle per finished job; progress fractions may repeat but never fall and never pass 1.
    EXPECT_EQ(idles, 1);
    EXPECT_GE(pictures, 1);
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_LE(fractions.back(), 1.0);
}

TEST_F(StylizeSessionTest, AMovieRunShowsItsFramesAndMakesTheMovie) {
    const QString green = addModel("green.npz", "fill #00ff00");
    auto& s = makeSession();
    const QString clip = test::makeMovie(work.path() + "/clip.mp4", 64, 48, 0.5, {}, "8");
    ASSERT_FALSE(clip.isEmpty());
    const auto in = s.takeInput(clip);
    ASSERT_TRUE(in.taken);
    EXPECT_TRUE(in.movie);
    ASSERT_TRUE(s.go(green));
    ASSERT_TRUE(waitForJobEnd(120));

    // A movie's name has no megapixel part, unlike a still's.
    const QString made = out.path() + "/Kanvo - clip - green.mp4";
    EXPECT_EQ(statuses, (QStringList{StatusTexts::crunching, StatusTexts::created}));
    EXPECT_EQ(results, QStringList{made});
    EXPECT_TRUE(QFileInfo(made).isFile());
    // Each frame the tool makes is shown, so a half-second clip yields several picture signals.
    EXPECT_GE(pictures, 4) << "every frame made is shown";
    EXPECT_TRUE(s.inputIsMovie());
    EXPECT_EQ(s.input(), made);
    EXPECT_TRUE(s.lastJobSucceeded());
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(StylizeSessionTest, StopEndsTheJobWhichThenReportsNothing) {
    // The slow model's run creates this marker and keeps going, so waiting for the file makes sure
    // stop lands while the tool is really running.
    const QString started = work.path() + "/tool-started";
    const QString slow = addModel("slow.npz", "wait " + started.toUtf8());
    auto& s = makeSession();
    ASSERT_TRUE(s.takeInput(test::writePicture(work.path() + "/cat.png", 40, 30)).taken);
    ASSERT_TRUE(s.go(slow));
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(started); }, std::chrono::seconds(20)));
    s.stop();
    ASSERT_TRUE(waitForJobEnd(10));
    // Only the crunching status: a stopped job adds no created, failure or stopped text.
    EXPECT_EQ(statuses, QStringList{StatusTexts::crunching}) << "a stopped job says nothing more";
    EXPECT_TRUE(results.isEmpty());
    EXPECT_FALSE(s.lastJobSucceeded());
    EXPECT_TRUE(s.lastResult().isEmpty());
    // No gen process may outlive the stop, and the output folder stays empty, hidden files
    // included, so no partial result is left behind.
    EXPECT_EQ(test::processesNaming(QDir(root.path()).filePath("libexec/kanvo/gen")), 0);
    EXPECT_TRUE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(StylizeSessionTest, RefusedInputsSayWhyAndClearTheInput) {
    auto& s = makeSession();
    const QString cat = test::writePicture(work.path() + "/cat.png", 20, 20);
    ASSERT_TRUE(s.takeInput(cat).taken);
    const struct {
        QString path;
        QString status;
    } cases[] = {
        {test::writeFile(work.path() + "/fake.png", "not a picture"),
         "fake.png is not a picture that can be read."},
        {work.path() + "/missing.jpg", "missing.jpg does not exist."},
        {"", ""},
    };
    // Every case first retakes cat so there is an input to lose; a refused path then clears it,
    // and an empty path is refused with an empty status.
    for (const auto& c : cases) {
        ASSERT_TRUE(s.takeInput(cat).taken);
        const auto in = s.takeInput(c.path);
        EXPECT_FALSE(in.taken) << c.path.toStdString();
        EXPECT_EQ(in.status, c.status);
        EXPECT_TRUE(s.input().isEmpty());
    }
}

namespace {
// One state word per queued file, in queue order, refused entries with their reason.
QStringList stateWords(const StylizeSession& s) {
    QStringList words;
    for (const QueuedFile& f : s.queue())
        words << queueStateWords(f);
    return words;
}
} // namespace

// Several files: each is made in turn with the chosen style, a file that cannot be taken is
// listed with the reason, the desktop hears once at the end, and the status line names the
// file being made.
TEST_F(StylizeSessionTest, AQueueMakesEveryFileInTurn) {
    const QString red = addModel("red.model", "fill #ff0000");
    auto& s = makeSession();
    QStringList words;
    QObject::connect(&s, &StylizeSession::progressWords, [&](const QString& w) { words << w; });
    QList<QStringList> states;
    QObject::connect(&s, &StylizeSession::queueChanged, [&] { states << stateWords(s); });
    const QString a = test::writePicture(work.path() + "/a.png", 40, 30);
    const QString notes = test::writeFile(work.path() + "/notes.txt", "hello");
    const QString b = test::writePicture(work.path() + "/b.jpg", 30, 40);

    // The text file is refused yet kept in the queue with its reason; the input becomes the first
    // file that can be taken, a.
    const auto in = s.takeInputs({a, notes, b});
    EXPECT_TRUE(in.taken);
    EXPECT_EQ(in.status, StatusTexts::hitGo);
    EXPECT_EQ(s.input(), a);
    EXPECT_EQ(stateWords(s),
              (QStringList{"waiting",
                           "refused: is not a picture or movie (jpg, jpeg, bmp, png, mpg, mov, "
                           "m4v, qt, mp4)",
                           "waiting"}));
    const int notified = DesktopLog::notificationCount();
    ASSERT_TRUE(s.go(red));
    // ended reaches 2 because each accepted file is a job of its own, while idle comes once, after
    // the whole queue.
    ASSERT_TRUE(test::waitUntil([&] { return idles == 1 && ended == 2 && !s.isRunning(); },
                                std::chrono::seconds(60)));

    // Each result keeps its own input's extension, so b's result is a jpg.
    EXPECT_EQ(results, (QStringList{out.path() + "/Kanvo - a - red 0.4MP.png",
                                    out.path() + "/Kanvo - b - red 0.4MP.jpg"}));
    for (const auto& r : results)
        EXPECT_EQ(QImage(r).pixelColor(5, 5), QColor(255, 0, 0)) << r.toStdString();
    // states.first()[1] is the refused entry's text, which never changes; these states show a
    // working while b waits, then a made while b works.
    EXPECT_TRUE(states.contains(QStringList{"working", states.first()[1], "waiting"}));
    EXPECT_TRUE(states.contains(QStringList{"made", states.first()[1], "working"}));
    EXPECT_EQ(stateWords(s)[0], "made");
    EXPECT_EQ(stateWords(s)[2], "made");
    EXPECT_TRUE(words.contains("File 1 of 2")) << words.join(" | ").toStdString();
    EXPECT_TRUE(words.contains("File 2 of 2")) << words.join(" | ").toStdString();
    // The desktop hears once for the whole queue, not once per file.
    EXPECT_EQ(DesktopLog::notificationCount(), notified + 1);

    // Each result is what that file's next Go stylizes; back to the original undoes it.
    EXPECT_TRUE(s.inputIsResult());
    // After the run each queued file's input is its own result, so the next Go would stylize the
    // results.
    EXPECT_EQ(s.queue()[0].input, results[0]);
    ASSERT_TRUE(s.backToOriginal());
    EXPECT_FALSE(s.inputIsResult());
    EXPECT_EQ(s.queue()[0].input, a);
    EXPECT_EQ(s.queue()[2].input, b);
    EXPECT_EQ(s.input(), a);

    // One file is no queue.
    EXPECT_TRUE(s.takeInputs({b}).taken);
    EXPECT_FALSE(s.hasQueue());
    EXPECT_EQ(s.input(), b);
}

// Stop ends the file being made; it and the rest wait for the next Go, which makes them.
TEST_F(StylizeSessionTest, StopInAQueueLeavesTheRestWaiting) {
    const QString started = work.path() + "/tool-started";
    const QString slow = addModel("slow.npz", "wait " + started.toUtf8());
    const QString red = addModel("red.model", "fill #ff0000");
    auto& s = makeSession();
    const QString a = test::writePicture(work.path() + "/a.png", 40, 30);
    const QString b = test::writePicture(work.path() + "/b.png", 40, 30);
    ASSERT_TRUE(s.takeInputs({a, b}).taken);
    ASSERT_TRUE(s.go(slow));
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(started); }, std::chrono::seconds(20)));
    EXPECT_EQ(stateWords(s), (QStringList{"working", "waiting"}));
    s.stop();
    ASSERT_TRUE(waitForJobEnd(10));
    // Stop sets the file being made back to waiting, the same as the one that never started.
    EXPECT_EQ(stateWords(s), (QStringList{"waiting", "waiting"}));
    EXPECT_TRUE(results.isEmpty());

    ASSERT_TRUE(s.go(red));
    ASSERT_TRUE(test::waitUntil([&] { return idles == 1 && !s.isRunning(); }, std::chrono::seconds(60)));
    EXPECT_EQ(stateWords(s), (QStringList{"made", "made"}));
    EXPECT_EQ(results.size(), 2);

    // Files given while a queue runs make a new queue, which the old run never touches.
    QFile::remove(started);
    ASSERT_TRUE(s.go(slow));
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(started); }, std::chrono::seconds(20)));
    const QString c = test::writePicture(work.path() + "/c.png", 40, 30);
    // Files taken during a run make a new queue; after stop both are waiting and the input is the
    // first of them, c.
    ASSERT_TRUE(s.takeInputs({c, a}).taken);
    s.stop();
    ASSERT_TRUE(test::waitUntil([&] { return !s.isRunning(); }, std::chrono::seconds(10)));
    EXPECT_EQ(stateWords(s), (QStringList{"waiting", "waiting"}));
    EXPECT_EQ(s.input(), c);
}

// The window can go back to the file the user gave, and knows what each result came from.
TEST_F(StylizeSessionTest, BackToTheOriginalAfterChainedResults) {
    const QString red = addModel("red.model", "fill #ff0000");
    auto& s = makeSession();
    const QString cat = test::writePicture(work.path() + "/cat.png", 40, 30);
    ASSERT_TRUE(s.takeInput(cat).taken);
    EXPECT_FALSE(s.inputIsResult());
    EXPECT_FALSE(s.backToOriginal()) << "nothing to go back to";
    ASSERT_TRUE(s.go(red));
    ASSERT_TRUE(waitForJobEnd());
    EXPECT_TRUE(s.inputIsResult());
    EXPECT_EQ(s.madeFrom(), cat);
    const QString first = s.input();
    // ended is reset so the second wait needs the second job's own jobEnded.
    ended = 0;
    ASSERT_TRUE(s.go(red));
    ASSERT_TRUE(waitForJobEnd());
    // madeFrom names the result's direct source, while originalInput stays the file the user gave.
    EXPECT_EQ(s.madeFrom(), first) << "the second result was made from the first";
    EXPECT_EQ(s.originalInput(), cat);

    ASSERT_TRUE(s.backToOriginal());
    EXPECT_EQ(s.input(), cat);
    EXPECT_FALSE(s.inputIsResult());
    EXPECT_TRUE(s.madeFrom().isEmpty());
    EXPECT_FALSE(s.backToOriginal());
}
