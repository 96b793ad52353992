// SPDX-License-Identifier: GPL-3.0-or-later
#include "NotificationNames.h"
#include "Package.h"
#include "StatusTexts.h"

#include "Bundle.h"
#include "Desktop.h"
#include "DropArea.h"
#include "MainView.h"
#include "MainWindow.h"
#include "NotificationCenter.h"
#include "Paths.h"
#include "ProgressIndicator.h"
#include "SettingsPanel.h"
#include "StylePopup.h"
#include "StylizeSession.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSpinBox>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kanvo;

namespace {

// Uses the package's own copy of gen as the name, so gen processes started from any other path are
// not counted.
int genProcessesUnder(const QString& root) {
    return test::processesNaming(QDir(root).filePath("libexec/kanvo/gen"));
}

// Each test gets a fresh package with three styles, a fresh window and fresh settings. ended and
// created let tests wait for and check jobs.
class WindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestPackage::haveTools()) GTEST_SKIP() << "gen or gen-mkmodel not built";
        pkg = std::make_unique<TestPackage>(QStringList{"ink", "moss", "rust"});
        ASSERT_TRUE(pkg->ok());
        // The root is set before the window is made, so the window starts against this package.
        Bundle::setRoot(pkg->root());
        // Output names are compared exactly; for example, the second Go on a result expects "Kanvo
        // - cat - moss 0.4MP - moss 0.4MP.jpg", so files left by earlier tests must go.
        QDir(picturesFolder() + "/Kanvo").removeRecursively(); // outputs of earlier tests in this process
        // Removes the settings tests change, for example originalSize and strokeScale set through
        // the settings panel, so each test starts from the defaults.
        for (auto key :
             {"maxPixels", "removeWatermarkChecked", "allStylesOneVideo", "originalSize", "strokeScale"})
            UserDefaults::remove(key);
        window = std::make_unique<MainWindow>();
        window->show();
        vc = window->mainView();
        vc->popup->setPreviewsEnabled(false); // the tool processes counted here are the job's
        // go() and the waits compare ended with a value taken before the click, so a job that
        // ended earlier never satisfies a wait.
        QObject::connect(&vc->session(), &StylizeSession::jobEnded, [this] { ++ended; });
        // Keeps every announced result in order, which tests compare against the expected style
        // and file order.
        QObject::connect(vc, &MainView::mediaCreated, [this](const QString& p) { created << p; });
    }
    void TearDown() override {
        // The window goes before the root is cleared, the reverse of SetUp.
        window.reset();
        Bundle::setRoot({});
    }
    void open(const QString& path) {
        // Sets the path as a drop would, then posts the drop notification, so the window takes the
        // file as if it had been dropped.
        vc->dropArea->doSetDroppedFilePath(path);
        NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
    }
    void selectStyle(const QString& title) { vc->popup->setCurrentIndex(vc->popup->findText(title)); }
    // Waits for both a jobEnded after the click and a session no longer running. It returns false
    // on timeout, after 120 s by default.
    bool go(int timeoutMs = 120000) {
        const int before = ended;
        QTest::mouseClick(vc->goButton, Qt::LeftButton);
        return test::waitUntil([&] { return ended > before && !vc->session().isRunning(); },
                               std::chrono::milliseconds(timeoutMs));
    }

    std::unique_ptr<TestPackage> pkg;
    std::unique_ptr<MainWindow> window;
    // Owned by the window and invalid once TearDown resets it.
    MainView* vc = nullptr;
    QTemporaryDir work;
    int ended = 0;
    QStringList created;
};

} // namespace

TEST_F(WindowE2E, StillImageIsStylizedShownAnnouncedAndBecomesTheNextInput) {
    const QString cat = test::writePicture(work.path() + "/cat.jpg", 900, 600);
    open(cat);
    // After a file is taken, the status line asks for Go.
    EXPECT_EQ(vc->explain->text(), StatusTexts::hitGo);
    selectStyle("moss");
    // Counted before Go so that exactly one new desktop notification can be checked.
    const int notes = DesktopLog::notificationCount();
    ASSERT_TRUE(go());
    // 900×600 is 540,000 pixels, above the 400,000 checked below, so the result must come out
    // smaller and its name says 0.4MP.
    const QString out = QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - moss 0.4MP.jpg");
    ASSERT_TRUE(QFileInfo(out).isFile()) << vc->explain->text().toStdString();
    EXPECT_EQ(vc->explain->text(), StatusTexts::created);
    EXPECT_EQ(DesktopLog::notificationCount(), notes + 1);
    EXPECT_EQ(DesktopLog::lastNotificationTitle(), StatusTexts::doneTitle);
    const QImage result = QImageReader(out).read();
    EXPECT_LE(qint64(result.width()) * result.height(), 400000);
    // The result becomes the shown input for the next Go.
    EXPECT_EQ(vc->dropArea->image().size(), result.size());
    EXPECT_EQ(vc->goButton->text(), "Go");
    EXPECT_DOUBLE_EQ(vc->progressBar->doubleValue(), 0);

    // The second Go works on the first result, so its name extends the result's name with " - moss
    // 0.4MP".
    ASSERT_TRUE(go());
    EXPECT_TRUE(QFileInfo(QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - moss 0.4MP - moss 0.4MP.jpg"))
                    .isFile());
}

// Original size and a stroke scale chosen in the window's settings reach the next Go: the
// result has the picture's own size and says both in its name.
TEST_F(WindowE2E, OriginalSizeAndStrokeScaleFromTheSettingsReachTheResult) {
    // Matches the menu text with its mnemonic ampersand; if several match, the last one found is
    // used.
    QAction* settings = nullptr;
    for (QAction* action : window->findChildren<QAction*>())
        if (action->text().startsWith("&Settings")) settings = action;
    ASSERT_NE(settings, nullptr);
    settings->trigger();
    auto* panel = window->findChild<SettingsPanel*>();
    ASSERT_NE(panel, nullptr);
    // The panel may show only after trigger() returns, hence the wait.
    ASSERT_TRUE(test::waitUntil([&] { return panel->isVisible(); }));
    // A click toggles the box; it starts off because SetUp removed originalSize.
    QTest::mouseClick(panel->originalSizeCheckBox(), Qt::LeftButton);
    // Focus and select-all make the typed "200" replace the spin box's value instead of adding
    // digits to it.
    panel->strokeScaleSpinBox()->setFocus();
    panel->strokeScaleSpinBox()->selectAll();
    QTest::keyClicks(panel->strokeScaleSpinBox(), "200");
    panel->doneButtonClicked();
    ASSERT_TRUE(test::waitUntil([&] { return !panel->isVisible(); }));

    // 1200×900 is 1.08 MP, above the default limit, so an unchanged size proves that original size
    // is in effect.
    open(test::writePicture(work.path() + "/cat.jpg", 1200, 900));
    selectStyle("moss");
    ASSERT_TRUE(go());
    const QString out = QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - moss strokes 200% original.jpg");
    ASSERT_TRUE(QFileInfo(out).isFile()) << vc->explain->text().toStdString();
    EXPECT_EQ(QImageReader(out).size(), QSize(1200, 900));
    EXPECT_EQ(vc->explain->text(), StatusTexts::created);
}

TEST_F(WindowE2E, ReturnAndEnterPressGoWhenItIsEnabled) {
    open(test::writePicture(work.path() + "/cat.png", 160, 120));
    selectStyle("moss");
    // Key clicks go to the focus widget, which an inactive window may not have.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    vc->popup->setFocus(); // wherever the focus rests in the window
    // Return from the main keyboard, and Enter with the keypad modifier as a keypad sends it.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}};
    for (const auto& k : keys) {
        const int before = ended;
        // Sent to whatever widget has focus, so only handling at window level can start Go.
        QTest::keyClick(QApplication::focusWidget(), k.key, k.modifiers);
        EXPECT_TRUE(test::waitUntil([&] { return ended > before && !vc->session().isRunning(); },
                                    std::chrono::seconds(60)))
            << "key " << k.key;
    }
    // Each key made one result.
    EXPECT_EQ(created.size(), 2);

    // With Go disabled, Return must start nothing. processEvents lets any queued reaction run
    // before the checks.
    vc->goButton->setEnabled(false);
    const int before = ended;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_FALSE(vc->session().isRunning());
    EXPECT_EQ(ended, before);
    vc->goButton->setEnabled(true);
}

// Opening a FIFO for reading blocks until a writer appears; a picture name and a movie name cover
// both ways of taking input.
TEST_F(WindowE2E, AFifoNeverBlocksTheWindow) {
    for (const char* name : {"fifo.png", "fifo.MOV"}) {
        const QString fifo = work.path() + "/" + name;
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // A watchdog lets a blocked window go after a while, so that the test ends either way.
        std::atomic<bool> released{false};
        std::promise<void> finished;
        // If the open below has not returned within 10 seconds, the watchdog marks the window as
        // blocked and opens the FIFO for writing without blocking. A reader stuck in open can then
        // go on, and it sees end of file after the close.
        std::thread watchdog([&, done = finished.get_future()] {
            if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
            released = true;
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            // The non-blocking open fails when no reader has the FIFO open; only a descriptor that
            // opened is closed.
            if (fd >= 0) ::close(fd);
        });
        open(fifo);
        // Tells the watchdog that open returned, so it leaves at once.
        finished.set_value();
        // Joined before the next loop pass, because the thread captures fifo, released and
        // finished by reference.
        watchdog.join();
        EXPECT_FALSE(released) << name << " blocked the window";
        // A FIFO must not start a job.
        EXPECT_FALSE(vc->session().isRunning());
    }
}

TEST_F(WindowE2E, RunAllModelsShowsEachResultInTurnAndEndsWithGo) {
    open(test::writePicture(work.path() + "/cat.png", 320, 240));
    ASSERT_TRUE(go());
    const QString dir = QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - ");
    // With all models run, results come in this style order.
    EXPECT_EQ(created, (QStringList{dir + "rust 0.4MP.png", dir + "moss 0.4MP.png", dir + "ink 0.4MP.png"}));
    EXPECT_EQ(vc->goButton->text(), "Go");
    // The popup is left on the last style run.
    EXPECT_EQ(vc->popup->currentText(), "ink");
    for (const auto& p : created)
        EXPECT_TRUE(QFileInfo(p).isFile()) << p.toStdString();
}

TEST_F(WindowE2E, StopMidRunLeavesNoToolAndNoOutput) {
    // 2400×1600 is 3.84 MP, under the 4.0 limit, so one gen works on a large picture long enough
    // to be stopped.
    UserDefaults::setDouble("maxPixels", 4.0);
    open(test::writePicture(work.path() + "/big.png", 2400, 1600));
    selectStyle("ink");
    const int before = ended;
    QTest::mouseClick(vc->goButton, Qt::LeftButton);
    // Stops only once exactly one gen is running, so Stop hits a running tool.
    ASSERT_TRUE(
        test::waitUntil([&] { return genProcessesUnder(pkg->root()) == 1; }, std::chrono::seconds(30)));
    // This second click is Stop, and the button reads Go again at once.
    QTest::mouseClick(vc->goButton, Qt::LeftButton);
    EXPECT_EQ(vc->goButton->text(), "Go");
    ASSERT_TRUE(test::waitUntil([&] { return ended > before && !vc->session().isRunning(); },
                                std::chrono::seconds(10)));
    EXPECT_EQ(genProcessesUnder(pkg->root()), 0);
    EXPECT_EQ(vc->explain->text(), StatusTexts::stopped);
    EXPECT_FALSE(QFileInfo(QDir(picturesFolder()).filePath("Kanvo/Kanvo - big - ink 4.0MP.png")).exists());
    // Hidden files count too, so no partly written file may remain in the output folder.
    EXPECT_TRUE(QDir(picturesFolder() + "/Kanvo").entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// Upper-case extensions such as .MOV and .JPG must still be taken as movie and picture.
TEST_F(WindowE2E, CameraFileNamesInUpperCaseAreTakenIn) {
    const QString clip = work.path() + "/MVI_0001.MOV";
    ASSERT_TRUE(
        makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=0.3", "-c:v", "mpeg4"}));
    open(clip);
    EXPECT_TRUE(vc->session().inputIsMovie());
    // The shown thumbnail is the movie frame's size.
    EXPECT_EQ(vc->dropArea->image().size(), QSize(96, 64));

    open(test::writePicture(work.path() + "/IMG_0001.JPG", 64, 48));
    EXPECT_FALSE(vc->session().inputIsMovie());
    EXPECT_EQ(vc->dropArea->image().size(), QSize(64, 48));
}

TEST_F(WindowE2E, MovieIsStylizedWithItsFramesTimesAndSoundKept) {
    const QString clip = work.path() + "/clip.mov";
    ASSERT_TRUE(
        makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"}));
    // Off, so only the selected style is made, under the movie's own extension.
    UserDefaults::setBool("allStylesOneVideo", false);
    open(clip);
    EXPECT_TRUE(vc->session().inputIsMovie());
    EXPECT_FALSE(vc->dropArea->image().isNull()); // the first frame as thumbnail
    selectStyle("rust");
    ASSERT_TRUE(go());
    const QString out = QDir(picturesFolder()).filePath("Kanvo/Kanvo - clip - rust.mov");
    ASSERT_TRUE(QFileInfo(out).isFile()) << vc->explain->text().toStdString();
    EXPECT_EQ(vc->explain->text(), StatusTexts::created);

    auto probe = [](const QString& file, const QString& entries) {
        return QString::fromUtf8(runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames",
                                                     "-show_entries", entries, "-of", "csv=p=0", file}))
            .trimmed();
    };
    // 10 frames from 10 per second over 1 second, now in H.264 at the input's size.
    EXPECT_EQ(probe(out, "stream=codec_name,width,height,nb_read_frames"), "h264,96,64,10");
    auto frameTimes = [](const QString& file) {
        QStringList times;
        const QString text =
            QString::fromUtf8(runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "frame=pts_time", "-of", "csv=p=0", file}));
        for (QString line : text.split('\n', Qt::SkipEmptyParts))
            times << line.remove(',').trimmed();
        return times;
    };
    EXPECT_EQ(frameTimes(out).size(), 10);
    // Each frame keeps its own time from the input.
    EXPECT_EQ(frameTimes(out), frameTimes(clip));
    // Copies the sound stream without decoding and hashes it, so equal hashes mean the sound
    // passed unchanged.
    auto audioMd5 = [](const QString& file) {
        return runTool("ffmpeg", {"-v", "error", "-i", file, "-map", "0:a", "-c", "copy", "-f", "md5", "-"});
    };
    EXPECT_FALSE(audioMd5(clip).isEmpty());
    EXPECT_EQ(audioMd5(out), audioMd5(clip));

    // The frames are stylized, not copied.
    const QString a = work.path() + "/a.png", b = work.path() + "/b.png";
    // Extracts the first frame of input and result, so they can be compared as pictures.
    runTool("ffmpeg", {"-v", "error", "-i", clip, "-frames:v", "1", a});
    runTool("ffmpeg", {"-v", "error", "-i", out, "-frames:v", "1", b});
    EXPECT_GT(test::meanDifference(QImage(a), QImage(b)), 10.0);
}

TEST_F(WindowE2E, AllStylesChangeAlongOneMovie) {
    const QString clip = work.path() + "/flat.mp4";
    // One flat colour, so differences between frames come from the styles alone.
    ASSERT_TRUE(makeMovie(clip, {"-f", "lavfi", "-i", "color=c=0x3070b0:size=64x64:rate=9:duration=1", "-c:v",
                                 "libx264", "-pix_fmt", "yuv420p"}));
    UserDefaults::setBool("allStylesOneVideo", true);
    open(clip);
    ASSERT_TRUE(go());
    ASSERT_EQ(created.size(), 1);
    const QString out = created.first();
    // A movie with all styles is named after the last style, rust.
    EXPECT_TRUE(out.endsWith("/Kanvo - flat - rust.mp4")) << out.toStdString();
    // 9 frames over three styles: frames 0-1 ink, 3-4 moss, 6-8 rust (frames ending at a third boundary
    // belong to the next style); frames within a third look alike, thirds differ.
    QImage frames[9];
    for (int i = 0; i < 9; ++i) {
        const QString f = work.path() + QString("/f%1.png").arg(i);
        // select=eq(n,i) picks frame i; the comma is escaped for the filter parser.
        runTool("ffmpeg",
                {"-v", "error", "-i", out, "-vf", QString("select=eq(n\\,%1)").arg(i), "-frames:v", "1", f});
        frames[i] = QImage(f);
        ASSERT_FALSE(frames[i].isNull()) << i;
    }
    EXPECT_LT(test::meanDifference(frames[0], frames[1]), 4.0);
    EXPECT_LT(test::meanDifference(frames[6], frames[7]), 4.0);
    // Frame 0 (ink) against frame 4 (moss), then frame 4 (moss) against frame 7 (rust).
    EXPECT_GT(test::meanDifference(frames[0], frames[4]), 8.0);
    EXPECT_GT(test::meanDifference(frames[4], frames[7]), 8.0);
}

TEST_F(WindowE2E, StopMidMovieLeavesNoToolAndNoOutput) {
    const QString clip = work.path() + "/long.mov";
    // 20 s at 25 per second is 500 frames of 640×360, so the job is still running when Stop comes.
    ASSERT_TRUE(
        makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=20", "-c:v", "mpeg4"}));
    UserDefaults::setBool("allStylesOneVideo", false);
    open(clip);
    selectStyle("ink");
    const int before = ended;
    QTest::mouseClick(vc->goButton, Qt::LeftButton);
    // Waits for visible progress, so Stop lands mid-movie.
    ASSERT_TRUE(
        test::waitUntil([&] { return vc->progressBar->doubleValue() > 0; }, std::chrono::seconds(60)));
    QTest::mouseClick(vc->goButton, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return ended > before && !vc->session().isRunning(); },
                                std::chrono::seconds(20)));
    // After Stop, neither gen nor a result file may remain.
    EXPECT_EQ(genProcessesUnder(pkg->root()), 0);
    EXPECT_EQ(vc->explain->text(), StatusTexts::stopped);
    EXPECT_FALSE(QFileInfo(QDir(picturesFolder()).filePath("Kanvo/Kanvo - long - ink.mov")).exists());
}

namespace {
// Each queue row's text in list order.
QStringList listedRows(const MainView* vc) {
    QStringList rows;
    for (int i = 0; i < vc->queueList->count(); ++i)
        rows << vc->queueList->item(i)->text();
    return rows;
}
} // namespace

// Files given at once, as `kanvo FILE...` or a drop of several gives them, form a queue: each
// file is made with every style, and a file that cannot be taken is listed with the reason.
TEST_F(WindowE2E, ThreeFilesGivenAtOnceAreAllMadeWithEveryStyle) {
    // Four files, of which notes.txt is refused, leaving three to make.
    const QStringList files{test::writePicture(work.path() + "/cat.jpg", 320, 240),
                            test::writeFile(work.path() + "/notes.txt", "not a picture"),
                            test::writePicture(work.path() + "/dog.png", 200, 300),
                            test::writePicture(work.path() + "/owl.bmp", 240, 240)};
    vc->dropArea->doSetDroppedFilePaths(files);
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
    ASSERT_TRUE(vc->queueList->isVisible());
    // The refused row names the reason and the extensions taken.
    const QString refused = QString(
        "notes.txt \u2014 refused: is not a picture or movie (jpg, jpeg, bmp, png, mpg, mov, m4v, qt, mp4)");
    EXPECT_EQ(listedRows(vc), (QStringList{"cat.jpg \u2014 waiting", refused, "dog.png \u2014 waiting",
                                           "owl.bmp \u2014 waiting"}));
    // Only accepted files count: 3, not 4.
    EXPECT_EQ(vc->inputLabel->text(), "Input: the 3 files in the queue");
    EXPECT_EQ(vc->explain->text(), StatusTexts::hitGo);
    EXPECT_EQ(vc->dropArea->image().size(), QSize(320, 240)) << "the first file is shown";

    // Records the status line and the input label at every progress signal, to check the texts
    // shown mid-queue.
    QStringList statusLines, inputLines;
    QObject::connect(&vc->session(), &StylizeSession::progressWords, [&] {
        statusLines << vc->explain->text();
        inputLines << vc->inputLabel->text();
    });
    const int notes = DesktopLog::notificationCount();
    QTest::mouseClick(vc->goButton, Qt::LeftButton); // "Run all models" is chosen
    EXPECT_EQ(vc->goButton->text(), "Stop");
    ASSERT_TRUE(test::waitUntil([&] { return vc->goButton->text() == "Go" && !vc->session().isRunning(); },
                                std::chrono::seconds(240)));

    const QString dir = QDir(picturesFolder()).filePath("Kanvo/Kanvo - ");
    QStringList expected;
    // Files are outer and styles inner, matching the run order: each file with every style before
    // the next file.
    for (const char* file : {"cat 0.4MP.jpg", "dog 0.4MP.png", "owl 0.4MP.bmp"})
        for (const char* style : {"rust", "moss", "ink"}) {
            // Replacing the space turns "cat 0.4MP.jpg" into "cat - rust 0.4MP.jpg".
            const QString name = QString(file).replace(" ", QString(" - %1 ").arg(style));
            expected << dir + name;
        }
    EXPECT_EQ(created, expected);
    for (const auto& p : expected)
        EXPECT_TRUE(QFileInfo(p).isFile()) << p.toStdString();
    EXPECT_EQ(listedRows(vc),
              (QStringList{"cat.jpg \u2014 made", refused, "dog.png \u2014 made", "owl.bmp \u2014 made"}));
    // The whole queue gives one notification, not one per file or style.
    EXPECT_EQ(DesktopLog::notificationCount(), notes + 1) << "one notification for the whole queue";
    EXPECT_EQ(vc->explain->text(), StatusTexts::created);
    // Some status line during the second file counts files and styles.
    EXPECT_FALSE(statusLines.filter(QRegularExpression("^File 2 of 3 \u00b7 style \\d of 3")).isEmpty())
        << statusLines.join(" | ").toStdString();
    EXPECT_TRUE(inputLines.contains("Input: dog.png, file 2 of 3 in the queue"))
        << inputLines.join(" | ").toStdString();
    EXPECT_TRUE(vc->inputLabel->text().startsWith("Input: the latest results of the 3 files"))
        << vc->inputLabel->text().toStdString();
}

// After two Go's the input is the last result; holding the mouse or B on the picture shows
// the picture it was made from, and Back to the original (Ctrl+Backspace) restores the file
// the user gave.
TEST_F(WindowE2E, BackToTheOriginalRestoresTheFirstInput) {
    const QString cat = test::writePicture(work.path() + "/cat.jpg", 900, 600);
    open(cat);
    EXPECT_EQ(vc->inputLabel->text(), "Input: cat.jpg");
    // Disabled while the input is still the file the user gave.
    EXPECT_FALSE(window->backToOriginalMenuItem()->isEnabled());
    selectStyle("moss");
    ASSERT_TRUE(go());
    EXPECT_TRUE(window->backToOriginalMenuItem()->isEnabled());
    const int before = ended;
    QTest::mouseClick(vc->goButton, Qt::LeftButton);
    // Checked right after the click, while the job runs.
    EXPECT_FALSE(window->backToOriginalMenuItem()->isEnabled()) << "not while a job runs";
    ASSERT_TRUE(test::waitUntil([&] { return ended > before && !vc->session().isRunning(); },
                                std::chrono::seconds(120)));
    const QString second = QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - moss 0.4MP - moss 0.4MP.jpg");
    // After two Go's the input is the second result.
    ASSERT_EQ(vc->session().input(), second);
    EXPECT_EQ(vc->inputLabel->text(), "Input: Kanvo - cat - moss 0.4MP - moss 0.4MP.jpg, the last result "
                                      "(Back to the original cat.jpg: Ctrl+Backspace)");
    EXPECT_TRUE(window->backToOriginalMenuItem()->isEnabled());

    // Before and after: the first result is what the second was made from.
    const QImage after = vc->dropArea->image();
    const QImage first =
        QImageReader(QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - moss 0.4MP.jpg")).read();
    ASSERT_GT(test::meanDifference(after, first), 1.0) << "the two results differ";
    // Pressing on the picture shows the picture the current one was made from. The wait allows for
    // this to happen only after the press.
    QTest::mousePress(vc->dropArea, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return vc->showingBefore(); }, std::chrono::seconds(5)));
    // The shown picture now matches the first result within rounding.
    EXPECT_LT(test::meanDifference(vc->dropArea->image(), first), 0.5);
    QTest::mouseRelease(vc->dropArea, Qt::LeftButton);
    // Releasing shows exactly the current result again.
    EXPECT_EQ(vc->dropArea->image(), after);
    // B must reach the focus widget of an active window.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyPress(QApplication::focusWidget(), Qt::Key_B);
    EXPECT_TRUE(vc->showingBefore());
    EXPECT_LT(test::meanDifference(vc->dropArea->image(), first), 0.5);
    QTest::keyRelease(QApplication::focusWidget(), Qt::Key_B);
    EXPECT_EQ(vc->dropArea->image(), after);

    // Ctrl+Backspace is Back to the original.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_EQ(vc->session().input(), cat);
    EXPECT_EQ(vc->inputLabel->text(), "Input: cat.jpg");
    EXPECT_EQ(vc->dropArea->image().size(), QSize(900, 600));
    EXPECT_EQ(vc->explain->text(), StatusTexts::hitGo);
    EXPECT_FALSE(window->backToOriginalMenuItem()->isEnabled());
    // From the original again, Go gives the first result's name.
    ASSERT_TRUE(go());
    EXPECT_EQ(created.last(), QDir(picturesFolder()).filePath("Kanvo/Kanvo - cat - moss 0.4MP.jpg"));
}

// During a movie the status line counts frames and styles and says the time left.
TEST_F(WindowE2E, StatusLineCountsFramesAndStylesWithTimeLeftDuringAMovie) {
    const QString clip = work.path() + "/walk.mov";
    ASSERT_TRUE(
        makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=160x96:rate=10:duration=3", "-c:v", "mpeg4"}));
    // All styles along the movie, so the status line shows "style S of 3".
    UserDefaults::setBool("allStylesOneVideo", true);
    open(clip);
    QStringList statusLines;
    QObject::connect(&vc->session(), &StylizeSession::progressWords,
                     [&] { statusLines << vc->explain->text(); });
    ASSERT_TRUE(go());
    ASSERT_EQ(created.size(), 1);
    // Matches, for example, "Frame 12 of 30 · style 2 of 3 · about 4 s left"; lines without time
    // left are not counted.
    const QRegularExpression words(
        "^Frame (\\d+) of 30 \u00b7 style (\\d) of 3 \u00b7 about \\d+ (s|min) left$");
    int withTimeLeft = 0, lastFrame = 0;
    QSet<QString> styles;
    for (const QString& line : statusLines) {
        const auto m = words.match(line);
        if (!m.hasMatch()) continue;
        ++withTimeLeft;
        // Frame numbers never go back across the whole run.
        EXPECT_GE(m.captured(1).toInt(), lastFrame) << line.toStdString();
        lastFrame = m.captured(1).toInt();
        styles << m.captured(2);
    }
    // At least 10 of the 30 frames reported time left.
    EXPECT_GE(withTimeLeft, 10) << statusLines.join(" | ").toStdString();
    EXPECT_EQ(lastFrame, 30);
    // All three styles were seen.
    EXPECT_EQ(styles, (QSet<QString>{"1", "2", "3"}));
    EXPECT_EQ(vc->explain->text(), StatusTexts::created);
}

// Movie > Try 3 Seconds makes the movie's first seconds under a name of their own and keeps
// the movie as the input; a movie stopped with Stop goes on where it stopped on the next Go,
// and the status line says so.
TEST_F(WindowE2E, TestRenderAndAStoppedMovieThatGoesOn) {
    // A test render covers 3 s, so 30 of these 40 frames.
    const QString clip = work.path() + "/walk.mov";
    // 40 frames at 10 a second: four segments of 10 frames.
    ASSERT_TRUE(
        makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=4", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=4", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"}));
    UserDefaults::setBool("allStylesOneVideo", false);
    open(clip);
    selectStyle("ink");
    QStringList said;
    // Keeps every status text, to find the Resuming line.
    QObject::connect(&vc->session(), &StylizeSession::statusChanged,
                     [&](const QString& text) { said << text; });
    auto frames = [](const QString& file) {
        return QString::fromUtf8(
                   runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames",
                                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file}))
            .trimmed();
    };

    int before = ended;
    // Try 3 Seconds makes 3 s × 10 per second = 30 frames under the "try 3s" name.
    window->tryMovieMenuItem()->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return ended > before && !vc->session().isRunning(); },
                                std::chrono::seconds(120)));
    const QString kanvo = QDir(picturesFolder()).filePath("Kanvo");
    EXPECT_EQ(frames(kanvo + "/Kanvo - walk - ink try 3s.mov"), "30") << vc->explain->text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(kanvo + "/Kanvo - walk - ink.mov"));
    // The movie stays the input, not the test render.
    EXPECT_EQ(vc->session().input(), clip);

    // Stopped once two segments are kept.
    const QString cache = qEnvironmentVariable("XDG_CACHE_HOME") + "/kanvo";
    // True once any job folder holds the file t0-000001.segment, which the test takes as two
    // segments kept.
    auto keptSecond = [&] {
        for (const QString& job : QDir(cache).entryList({"job-*"}, QDir::Dirs))
            if (QFileInfo::exists(cache + "/" + job + "/t0-000001.segment")) return true;
        return false;
    };
    before = ended;
    QTest::mouseClick(vc->goButton, Qt::LeftButton);
    // Stop comes only after two segments are kept, so there is work to resume.
    ASSERT_TRUE(test::waitUntil(keptSecond, std::chrono::seconds(120)));
    QTest::mouseClick(vc->goButton, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return ended > before && !vc->session().isRunning(); },
                                std::chrono::seconds(20)));
    EXPECT_FALSE(QFileInfo::exists(kanvo + "/Kanvo - walk - ink.mov"));

    said.clear();
    ASSERT_TRUE(go());
    // Exactly one Resuming line on the next Go.
    const QStringList resumed = said.filter("Resuming at frame ");
    ASSERT_EQ(resumed.size(), 1) << said.join(" | ").toStdString();
    // In "Resuming at frame 21 of 40...", word 3 is the frame number.
    const int from = resumed.first().section(' ', 3, 3).toInt();
    // Two kept segments of 10 frames cover frames 1 to 20, so resuming starts at 21 or later.
    EXPECT_GE(from, 21) << resumed.first().toStdString();
    EXPECT_TRUE(resumed.first().endsWith(" of 40...")) << resumed.first().toStdString();
    // The resumed movie has all 40 frames.
    EXPECT_EQ(frames(kanvo + "/Kanvo - walk - ink.mov"), "40");
    EXPECT_FALSE(keptSecond()) << "a made movie's kept frames are removed";
}
