// SPDX-License-Identifier: GPL-3.0-or-later
#include "NotificationNames.h"
#include "StatusTexts.h"
#include "WorkflowFixture.h"

#include "Desktop.h"
#include "Dispatch.h"
#include "DropArea.h"
#include "NotificationCenter.h"
#include "Paths.h"
#include "ProgressIndicator.h"
#include "UserDefaults.h"

#include <QComboBox>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <algorithm>
#include <cmath>
#include <signal.h>
#include <vector>

using namespace kanvo;

namespace {
// The status texts the assertions compare against, read once from StatusTexts so every test checks
// the same wording the app shows.
const QString kCreated = StatusTexts::created;
const QString kDrag = StatusTexts::dragMedia;
const QString kStopped = StatusTexts::stopped;

// The processes whose command line names this package's (fake) tool.
int fakeGenProcesses(const QString& root) {
    // Builds the tool's path under the fixture's root and counts the processes naming it: 1 while
    // a job's tool runs, and 0 once Stop or stopAndWait has ended it.
    return test::processesNaming(QDir(root).filePath("libexec/kanvo/gen"));
}
} // namespace

TEST_F(WorkflowTest, GoWithNothingDroppedAsksForMedia) {
    auto& c = makeController();
    EXPECT_NE(c.explain->text(), kDrag) << "the request must show as a change";
    // With no input dropped, Go starts no session and the button never becomes Stop; only the
    // status line changes.
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    EXPECT_EQ(c.explain->text(), kDrag);
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_FALSE(c.session().isRunning());
}

// The bar shows the share of the job done, as the job reports it, and is empty between jobs.
TEST_F(WorkflowTest, TheBarFollowsTheJob) {
    addModels({"a.npz", "b.npz"});
    installCopyingGen();
    auto& c = makeController();
    drop(test::writePicture(work.path() + "/cat.png", 40, 30));
    std::vector<double> shown;
    // Each progress signal records the bar's value at that moment, so the vector holds, in order,
    // the values the user saw.
    QObject::connect(&c.session(), &StylizeSession::progress,
                     [&] { shown.push_back(c.progressBar->doubleValue()); });
    QTest::mouseClick(c.goButton, Qt::LeftButton); // all models
    EXPECT_DOUBLE_EQ(c.progressBar->maxValue(), 1.0);
    ASSERT_TRUE(waitForJobEnd());
    ASSERT_FALSE(shown.empty());
    // Sorted means the bar never went back during the run; with two styles, finishing the first of
    // them is 1 of 2, or 0.5.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_GE(shown.back(), 0.5) << "the second of two styles was under way";
    EXPECT_LE(shown.back(), 1.0);
    // Once the job has ended, the bar is back at 0, its state between jobs.
    EXPECT_DOUBLE_EQ(c.progressBar->doubleValue(), 0);
}

TEST_F(WorkflowTest, OutputNamesFollowInputModelAndLimit) {
    const QString dir = picturesFolder() + "/Kanvo";
    // One naming case: input path, model path, stored maxPixels (an invalid QVariant means the key
    // is removed), whether the input is a movie, and the full expected output path.
    struct Case {
        const char* input;
        const char* model;
        QVariant maxPixels;
        bool video;
        QString expected;
    };
    // No limit and a limit of 0.0 both give the 0.4MP default; an input already named by a run
    // gets a second " - model MP" part; "kanvo" in an input name stays; "candy.t7.npz" loses both
    // extensions; the input's extension keeps its case; 2.0 is written "2.0MP"; a movie's name has
    // no megapixel part.
    const Case cases[] = {
        {"in/cat.jpg", "m/candy.npz", {}, false, dir + "/Kanvo - cat - candy 0.4MP.jpg"},
        {"in/cat.jpg", "m/candy.npz", 0.0, false, dir + "/Kanvo - cat - candy 0.4MP.jpg"},
        {"in/Kanvo - cat - candy 0.4MP.jpg",
         "m/mosaic.model",
         {},
         false,
         dir + "/Kanvo - cat - candy 0.4MP - mosaic 0.4MP.jpg"},
        {"in/kanvo.jpg", "m/a.npz", {}, false, dir + "/Kanvo - kanvo - a 0.4MP.jpg"},
        {"in/p.PNG", "m/candy.t7.npz", 1.25, false, dir + "/Kanvo - p - candy 1.25MP.PNG"},
        {"in/p.bmp", "m/a.npz", 2.0, false, dir + "/Kanvo - p - a 2.0MP.bmp"},
        {"in/clip.mov", "m/candy.npz", 1.25, true, dir + "/Kanvo - clip - candy.mov"},
    };
    for (const auto& k : cases) {
        // Each case sets or removes the stored limit itself, so no case inherits the previous
        // one's value.
        if (k.maxPixels.isValid())
            UserDefaults::setObject("maxPixels", k.maxPixels);
        else
            UserDefaults::remove("maxPixels");
        EXPECT_EQ(StylizeJob::outputMediaFilename(StylizeJob::defaultOutputFolder(), k.input, k.model,
                                                  k.video, StylizeSettings::fromUserDefaults().maxMegapixels),
                  k.expected)
            << k.input;
    }
    // The output folder must exist after these calls, though no file was written into it.
    EXPECT_TRUE(QFileInfo(dir).isDir());
}

TEST_F(WorkflowTest, MegapixelLimitAndBudget) {
    auto& c = makeController();
    auto pixelBudget = [] { return StylizeSettings::fromUserDefaults().pixelBudget(); };
    // Unset, the limit reads as 0.4 MP, and the budget is megapixels times one million: 0.4 gives
    // 400000 and 1.25 gives 1250000.
    EXPECT_EQ(StylizeSettings::storedMaxMegapixels(), 0.4);
    EXPECT_EQ(pixelBudget(), 400000);
    UserDefaults::setFloat("maxPixels", 1.25f);
    EXPECT_EQ(pixelBudget(), 1250000);
    // Zero counts as unset and falls back to the 0.4 MP budget, unlike the values in the loop
    // below.
    UserDefaults::setDouble("maxPixels", 0.0);
    EXPECT_EQ(pixelBudget(), 400000);
    // Negative, huge, NaN and tiny limits give no budget at all rather than a clamped one.
    for (double bad : {-1.0, 1e300, std::nan(""), 1e-9}) {
        UserDefaults::setDouble("maxPixels", bad);
        EXPECT_FALSE(pixelBudget().has_value()) << bad;
    }
    // Go refuses such a limit with a message instead of running.
    installCopyingGen();
    drop(test::writePicture(work.path() + "/cat.jpg", 32, 32));
    // The limit is set after a valid drop, so Go's refusal can only come from the limit and not
    // from missing media.
    UserDefaults::setDouble("maxPixels", -3.0);
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    EXPECT_FALSE(c.session().isRunning());
    EXPECT_TRUE(c.explain->text().contains("megapixels"));
    EXPECT_EQ(c.goButton->text(), "Go");
}

TEST_F(WorkflowTest, OneModelStylizesShowsAnnouncesAndChainsTheResult) {
    addModels({"a.model", "b.npz"});
    installCopyingGen();
    auto& c = makeController();
    const QString cat = test::writePicture(work.path() + "/cat.jpg", 1600, 1000);
    // The input's bytes are kept from before the run, so they can be compared with the file
    // afterwards.
    const QByteArray original = [&] {
        QFile f(cat);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    drop(cat);
    // npz models are listed before .model ones, so index 0 is b.npz.
    c.popup->setCurrentIndex(0); // b.npz (npz first)
    // The notification count is taken just before Go, so exactly one new notification can be
    // asserted for this job.
    const int notes = DesktopLog::notificationCount();
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    // Right after the click, while the job runs, the button reads Stop and the bar's maximum is
    // 1.0.
    EXPECT_EQ(c.goButton->text(), "Stop");
    EXPECT_EQ(c.explain->text(), StatusTexts::crunching);
    EXPECT_DOUBLE_EQ(c.progressBar->maxValue(), 1.0);
    ASSERT_TRUE(waitForJobEnd());

    const QString out = QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - b 0.4MP.jpg");
    EXPECT_EQ(c.explain->text(), kCreated);
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_DOUBLE_EQ(c.progressBar->doubleValue(), 0);
    // lastResult and input are both the output; that is what lets the next Go stylize the result.
    EXPECT_EQ(c.session().lastResult(), out);
    EXPECT_EQ(c.session().input(), out);
    EXPECT_EQ(DesktopLog::notificationCount(), notes + 1);
    EXPECT_EQ(DesktopLog::lastNotificationTitle(), StatusTexts::doneTitle);
    // The prepared copy was scaled under 0.4 MP; the input file is untouched.
    const QSize size = QImageReader(out).size();
    EXPECT_LE(qint64(size.width()) * size.height(), 400000);
    // 1600×1000 is 1.6 MP; scaling each side by sqrt(0.4/1.6) = 0.5 gives 800×500, exactly 400000
    // pixels, the size the output is expected to have.
    EXPECT_EQ(size, QSize(800, 500));
    QFile f(cat);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), original);
    EXPECT_EQ(loggedModels(), QStringList{"b.npz"});

    // The next Go stylizes the result.
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    ASSERT_TRUE(waitForJobEnd());
    // The input was already a result, so the new name adds a second style part.
    EXPECT_EQ(c.session().input(),
              QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - b 0.4MP - b 0.4MP.jpg"));
    EXPECT_TRUE(QFileInfo(c.session().input()).isFile());
}

TEST_F(WorkflowTest, AllModelsRunLastFirstAndEndWithGo) {
    addModels({"a.npz", "b.npz", "c.model"});
    installCopyingGen();
    auto& c = makeController();
    drop(test::writePicture(work.path() + "/cat.png", 40, 30));
    // The status line as each style begins: the job is running all along.
    QStringList shownStatus;
    // styleStarted fires as each style begins; recording the status then captures what the user
    // read between styles.
    QObject::connect(&c.session(), &StylizeSession::styleStarted, [&] { shownStatus << c.explain->text(); });
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(c.progressBar->maxValue(), 1.0);
    ASSERT_TRUE(waitForJobEnd());
    const QString reveal = " Click on the picture to reveal the latest in the file manager.";
    // The first style starts under the plain crunching text; each later one adds a count of
    // finished styles and the reveal hint: "1 of 3" before the second and "2 of 3" before the
    // third.
    EXPECT_EQ(shownStatus,
              (QStringList{StatusTexts::crunching, "Crunching data... 1 of 3 styles done." + reveal,
                           "Crunching data... 2 of 3 styles done." + reveal}));
    // The popup order is a, b, c; running all goes from the last entry back, so c.model runs first
    // and a.npz last.
    EXPECT_EQ(loggedModels(), (QStringList{"c.model", "b.npz", "a.npz"}));
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_EQ(c.popup->currentIndex(), 0); // the last style shown is selected
    EXPECT_EQ(c.explain->text(), kCreated);
    for (auto m : {"a", "b", "c"})
        EXPECT_TRUE(
            QFileInfo(
                QDir(picturesFolder()).filePath(QStringLiteral("Kanvo/Kanvo - cat - ") + m + " 0.4MP.png"))
                .isFile())
            << m;
    // a, the last style run, leaves its output as the next input.
    EXPECT_EQ(c.session().input(), QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - a 0.4MP.png"));
    EXPECT_TRUE(c.session().lastJobSucceeded());
}

TEST_F(WorkflowTest, AllModelsWithoutModelsEndsWithControlsReset) {
    // No models are added, so running all has no styles; the job must still end, reset Go and say
    // so.
    installCopyingGen();
    auto& c = makeController();
    drop(test::writePicture(work.path() + "/cat.png", 40, 30));
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    ASSERT_TRUE(waitForJobEnd());
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_TRUE(c.explain->text().contains("No styles"));
}

TEST_F(WorkflowTest, AToolThatWritesNothingIsAFailureNotASuccess) {
    addModels({"a.npz", "b.npz", "c.npz"});
    // b fails with an error line; the others copy.
    installFakeGen(QByteArray(R"(#!/bin/sh
case "$*" in *b.npz*) echo "error: cannot read model b.npz: not a zip archive"; exit 1;; esac
)") + kCopyingGen.mid(kCopyingGen.indexOf('\n') + 1));
    auto& c = makeController();
    const QString cat = test::writePicture(work.path() + "/cat.png", 40, 30);
    drop(cat);
    const int notes = DesktopLog::notificationCount();
    // Index 1 is b.
    c.popup->setCurrentIndex(1);
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    ASSERT_TRUE(waitForJobEnd());
    EXPECT_TRUE(c.explain->text().contains("not a zip archive")) << c.explain->text().toStdString();
    EXPECT_TRUE(c.explain->text().contains("b"));
    // A failed single-model job posts no notification and keeps the dropped input, since there is
    // no result to chain.
    EXPECT_EQ(DesktopLog::notificationCount(), notes);
    EXPECT_EQ(c.session().input(), cat);
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_FALSE(c.session().lastJobSucceeded());

    // All models: the others still run; the final status names the one that failed.
    c.popup->setCurrentIndex(c.popup->count() - 1);
    QTest::mouseClick(c.goButton, Qt::LeftButton);
    ASSERT_TRUE(waitForJobEnd());
    // b exits before the copying part that logs, so only c and a appear, in run order.
    EXPECT_EQ(loggedModels().mid(0), (QStringList{"c.npz", "a.npz"}));
    EXPECT_TRUE(c.explain->text().contains("failed: b")) << c.explain->text().toStdString();
    // The all-models run posts its notification even with one style failed, and the failures list
    // names b by its title.
    EXPECT_EQ(DesktopLog::notificationCount(), notes + 1);
    EXPECT_EQ(c.session().lastJobFailures(), QStringList{"b"});
}

TEST_F(WorkflowTest, StopMidRunSignalsTheToolAndTakesTheInputInAgain) {
    auto& c = startEndlessToolRun();
    // A value above 0 means the tool has started and reported progress before its process is
    // counted.
    ASSERT_TRUE(test::waitUntil([&] { return c.progressBar->doubleValue() > 0; }));
    EXPECT_EQ(fakeGenProcesses(root.path()), 1);
    // While a job runs, the same button acts as Stop.
    QTest::mouseClick(c.goButton, Qt::LeftButton); // "Stop"
    // The button and the status change at the click itself, before the job has wound down.
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_EQ(c.explain->text(), kStopped); // the input is taken in again
    // Up to 10 s are allowed for the tool to be signalled and exit.
    ASSERT_TRUE(waitForJobEnd(10000));
    EXPECT_EQ(fakeGenProcesses(root.path()), 0);
    EXPECT_EQ(c.session().lastResult(), "");
    EXPECT_DOUBLE_EQ(c.progressBar->doubleValue(), 0) << "the stopped job leaves the bar alone";
    // The stopped style leaves no output file behind.
    EXPECT_FALSE(QFileInfo(QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - a 0.4MP.png")).exists());
}

// Whatever the input, Stop says the input is there for the next Go.
TEST_F(WorkflowTest, StopSaysTheInputIsReadyAgain) {
    addModels({"a.npz"});
    // The tool prints started and then loops until it is killed, so each run stays live until
    // Stop.
    installFakeGen("#!/bin/sh\necho started\nwhile :; do sleep 0.1; done\n");
    auto& c = makeController();
    // A movie file whose content is not a movie, then a real picture: Stop must answer the same
    // way for both.
    for (const QString& input : {test::writeFile(work.path() + "/clip.mov", "not a movie"),
                                 test::writePicture(work.path() + "/cat.png", 40, 30)}) {
        SCOPED_TRACE(input.toStdString());
        drop(input);
        c.popup->setCurrentIndex(0);
        QTest::mouseClick(c.goButton, Qt::LeftButton);
        ASSERT_EQ(c.goButton->text(), "Stop");
        QTest::mouseClick(c.goButton, Qt::LeftButton);
        EXPECT_EQ(c.explain->text(), kStopped);
        ASSERT_TRUE(waitForJobEnd(10000));
        EXPECT_EQ(c.explain->text(), kStopped) << "the stopped job says nothing more";
        // After Stop the input is still the dropped file.
        EXPECT_EQ(c.session().input(), input);
    }
}

// Go right after Stop: the stopped job, still winding down, must not take the new job's
// cleared stop flag as leave to run its remaining styles.
TEST_F(WorkflowTest, GoRightAfterStopLeavesTheStoppedJobStopped) {
    addModels({"a.npz", "b.npz", "c.npz"});
    // The tool logs its model, then takes a moment to die when signalled.
    installFakeGen(QByteArray(R"(#!/bin/sh
trap 'sleep 0.3; exit 0' INT TERM
case "$*" in *c.npz*) echo "$*" | sed 's/.*--out \([^ ]*\).*/\1/' >> "$(dirname "$0")/../../gen.log"; echo started
  while :; do sleep 0.05; done;;
esac
)") + kCopyingGen.mid(kCopyingGen.indexOf('\n') + 1));
    auto& c = makeController();
    drop(test::writePicture(work.path() + "/cat.png", 40, 30));
    QTest::mouseClick(c.goButton, Qt::LeftButton); // all models: c first
    // Waiting for c's log line makes Stop land while the all-models run's first tool is alive.
    ASSERT_TRUE(test::waitUntil([&] { return loggedModels() == QStringList{"c.npz"}; }));
    QTest::mouseClick(c.goButton, Qt::LeftButton); // Stop
    c.popup->setCurrentIndex(0);                   // a
    const int before = jobsEnded;
    QTest::mouseClick(c.goButton, Qt::LeftButton); // Go at once
    // Both the stopped job and the new one must report their end, hence two increments.
    ASSERT_TRUE(test::waitUntil([&] { return jobsEnded >= before + 2 && !c.session().isRunning(); }));
    // Only c and then a: the stopped job never went on to b, and a comes from the new job.
    EXPECT_EQ(loggedModels(), (QStringList{"c.npz", "a.npz"}));
    EXPECT_EQ(c.explain->text(), kCreated);
    EXPECT_EQ(c.goButton->text(), "Go");
    EXPECT_TRUE(c.session().lastJobSucceeded());
}

TEST_F(WorkflowTest, QuittingDuringAJobStopsItPromptly) {
    auto& c = startEndlessToolRun();
    ASSERT_TRUE(test::waitUntil([&] { return fakeGenProcesses(root.path()) == 1; }));
    // stopAndWait must end the endless tool within 5 s and report success, leaving no tool
    // process.
    EXPECT_TRUE(c.session().stopAndWait(5000));
    EXPECT_EQ(fakeGenProcesses(root.path()), 0);
    vc.reset();
}
