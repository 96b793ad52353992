// SPDX-License-Identifier: GPL-3.0-or-later
#include "Snapshot.h"
#include "FakeCamera.h"
#include "TestSupport.h"

#include <QApplication>
#include <QAudioDevice>
#include <QCameraDevice>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace kanvo;

namespace {

// Fills a 64×48 image with blue and paints a 10×10 block of the given colour in the top-left
// corner. Two pictures that differ only in that corner can then be told apart after a save and
// reload.
QImage testPicture(QColor corner) {
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(QColor(20, 90, 160));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            img.setPixelColor(x, y, corner);
    return img;
}

// Overlays are found among top-level widgets by Snapshot's flash object name. An empty list means
// no flash is showing.
QList<QWidget*> flashOverlays() {
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(Snapshot::flashOverlayName)) out << w;
    return out;
}

// A fixed clock makes the snapshot's file name known in advance.
const QDateTime kFixedTime(QDate(2026, 3, 3), QTime(14, 5, 20));

// Each test gets its own temporary folder and a fresh FakeState whose picture has a red corner.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        state->picture = testPicture(Qt::red);
    }

    // Each Snapshot built here uses the fast timings and the fixed clock, and increments flashes
    // every time screenFlashed is emitted.
    std::unique_ptr<Snapshot> makeSnapshot() {
        auto snap = std::make_unique<Snapshot>(std::make_unique<FakeCamera>(state));
        snap->setTimings(fast);
        snap->setClock([] { return kFixedTime; });
        QObject::connect(snap.get(), &Snapshot::screenFlashed, [this] { ++flashes; });
        return snap;
    }

    QStringList jpgFilesIn(const QString& folder) const {
        return QDir(folder).entryList({"*.jpg"}, QDir::Files);
    }

    QTemporaryDir tmp;
    std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
    Snapshot::Timings fast{0.03, 0.02, 0.001, 0.02, 2.0};
    int flashes = 0;
    // The file name derived from the fixed clock in the default locale.
    const QString expectedName = Snapshot::fileNameFor(kFixedTime);
};

} // namespace

// The expected names are day-month-year, then hour;minute in 24-hour form, then the locale's own
// AM/PM marker, with seconds dropped. For example, 14:05:59 under en_US gives "14;05 PM". Midnight
// under en_GB gives "00;00 am", keeping that locale's lower case.
TEST(SnapshotFileName, DayMonthYearHourMinuteAndTheLocalesMarker) {
    struct Case {
        QDateTime when;
        const char* locale;
        QString name;
    } cases[] = {
        {QDateTime(QDate(2026, 3, 3), QTime(14, 5, 59)), "en_US", "03-03-2026 14;05 PM.jpg"},
        {QDateTime(QDate(2026, 12, 31), QTime(9, 7)), "C", "31-12-2026 09;07 AM.jpg"},
        {QDateTime(QDate(2026, 1, 2), QTime(0, 0)), "en_GB",
         "02-01-2026 00;00 am.jpg"}, // the locale's own marker
        {QDateTime(QDate(2026, 3, 3), QTime(14, 5)), "ja_JP", QString::fromUtf8("03-03-2026 14;05 午後.jpg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(Snapshot::fileNameFor(c.when, QLocale(QString::fromLatin1(c.locale))), c.name);
    }
}

TEST_F(SnapshotTest, SavesACompletePngUnderTheDateStampedNameWhileTheWindowKeepsWorking) {
    // The still may arrive during the flash or only after the whole feedback.
    for (int deliverAfterMs : {0, 250}) {
        SCOPED_TRACE(deliverAfterMs);
        state->calls.clear();
        state->deliverAfterMs = deliverAfterMs;
        flashes = 0;
        // The folder is several levels deep and does not exist yet, so saving must create every
        // missing level.
        const QString folder = tmp.path() + QStringLiteral("/delay%1/Pictures/deep").arg(deliverAfterMs);
        auto snap = makeSnapshot();

        // A 5 ms ticker counts timeouts during the save. Any tick proves that the wait ran the
        // event loop instead of blocking it.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(5);
        const QString path = snap->saveImageToPath(folder);
        ticker.stop();

        EXPECT_EQ(path, folder + "/" + expectedName);
        EXPECT_EQ(expectedName, "03-03-2026 14;05 PM.jpg");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the returned path names no file";
        // These 8 bytes are the PNG signature, so the content is PNG even though the name ends in
        // .jpg.
        EXPECT_TRUE(file.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8)) << "PNG bytes behind the .jpg name";
        file.close();
        const QImage back(path);
        // The reloaded image is converted to RGB32 before comparing, because the format read back
        // may differ from the one written.
        EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), state->picture);
        // The exact order is: open the input, set auto focus, set auto exposure, start, capture,
        // and stop.
        EXPECT_EQ(state->calls, (QStringList{"input", "focus", "exposure", "start", "capture", "stop"}));
        EXPECT_EQ(flashes, 1);
        EXPECT_GT(ticks, 0) << "the wait must keep serving events";
        EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{expectedName}) << "no temporary left over";
    }
}

// Both saves get the same name because the clock is fixed. The second save replaces the first,
// leaving one file with the green corner.
TEST_F(SnapshotTest, TwoSnapshotsInOneMinuteLeaveOneFileWithTheSecondPicture) {
    const QString folder = tmp.path() + "/Pictures";
    const QString first = makeSnapshot()->saveImageToPath(folder);
    state->picture = testPicture(Qt::green);
    const QString second = makeSnapshot()->saveImageToPath(folder);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first, second);
    EXPECT_EQ(jpgFilesIn(folder), QStringList{expectedName});
    EXPECT_EQ(QImage(second).convertToFormat(QImage::Format_RGB32), state->picture);
}

// Focus is set only when the backend supports auto focus. Exposure is set exactly once in both
// cases.
TEST_F(SnapshotTest, FocusOnlyWhereSupportedExposureAlways) {
    for (bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        state->calls.clear();
        state->focusSupported = supported;
        EXPECT_FALSE(makeSnapshot()->saveImageToPath(tmp.path() + "/Pictures").isEmpty());
        EXPECT_EQ(state->calls.contains("focus"), supported);
        EXPECT_EQ(state->calls.count("exposure"), 1);
    }
}

// In every case the save returns an empty path, prints a line naming the cause, and sets a failure
// text starting with the status reason. No .jpg is left in the folder.
TEST_F(SnapshotTest, FailuresReturnTheEmptyPathWithALineAndTheReasonAndLeaveNoFile) {
    // This plain file becomes a path component, so no folder can be created beneath it.
    test::writeFile(tmp.path() + "/plainfile", "not a folder");
    struct Case {
        const char* name;
        std::function<void(FakeState&)> setup;
        QString folder;
        const char* line;
        const char* failure; // the start of the reason for the window's status line
        bool flashes;
        bool nullBackend = false;
    } cases[] = {
        {"no camera", [](FakeState& s) { s.device = false; }, tmp.path() + "/a", "no camera found",
         "No camera was found.", false},
        {"no backend", [](FakeState&) {}, tmp.path() + "/b", "no camera found", "No camera was found.", false,
         true},
        {"input fails", [](FakeState& s) { s.inputError = "device busy"; }, tmp.path() + "/c",
         "deviceInputWithDevice failed with error device busy", "The camera could not be opened: device busy",
         false},
        {"no Pictures folder", [](FakeState&) {}, QString(), "no Pictures folder",
         "There is no Pictures folder to save the snapshot in.", false},
        {"never delivers", [](FakeState& s) { s.delivery = FakeState::Delivery::Never; },
         QDir(tmp.path()).filePath("d"), "the camera delivered no picture within 0.2 s",
         "The camera delivered no picture.", true},
        {"capture error", [](FakeState& s) { s.delivery = FakeState::Delivery::Error; },
         QDir(tmp.path()).filePath("e"), "the camera delivered no picture: sensor unplugged",
         "The camera delivered no picture: sensor unplugged", true},
        {"unwritable folder", [](FakeState&) {}, QDir(tmp.path()).filePath("plainfile/Pictures"),
         "could not write", "The snapshot could not be saved: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *state = FakeState{};
        state->picture = testPicture(Qt::red);
        c.setup(*state);
        flashes = 0;
        auto snap = makeSnapshot();
        if (c.nullBackend) {
            // Replacing the snapshot drops the fixture's flash counter, so it is connected again
            // here.
            snap = std::make_unique<Snapshot>(nullptr);
            QObject::connect(snap.get(), &Snapshot::screenFlashed, [this] { ++flashes; });
        }
        Snapshot::Timings t = fast;
        // A 0.2 s capture timeout keeps the never-delivers case short, and the printed line
        // reports that same 0.2 s.
        t.captureTimeout = 0.2;
        snap->setTimings(t);
        int sounds = 0;
        QObject::connect(snap.get(), &Snapshot::shutterSoundStarted, [&] { ++sounds; });

        // Snapshot reports the cause on standard output; GoogleTest's capture collects it so the
        // line can be searched.
        testing::internal::CaptureStdout();
        const QString path = snap->saveImageToPath(c.folder);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(path, QString());
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_TRUE(snap->failure().startsWith(QString::fromLatin1(c.failure)))
            << snap->failure().toStdString();
        EXPECT_EQ(flashes, c.flashes ? 1 : 0);
        // Failures found before the camera starts bring no flash, no sound and no start call.
        // Failures after the capture still flash, and stop is the last backend call.
        if (!c.flashes) {
            EXPECT_EQ(sounds, 0);
            EXPECT_FALSE(state->calls.contains("start")) << "the camera must not be started";
        } else {
            EXPECT_EQ(state->calls.last(), "stop");
        }
        // A still that turns up after the wait gave up is not written either.
        if (state->held) state->held(state->picture, {});
        // The no-Pictures-folder case has an empty folder, so there is nowhere to look for files.
        if (!c.folder.isEmpty()) {
            EXPECT_TRUE(jpgFilesIn(c.folder).isEmpty());
        }
    }
}

// This test runs only on a machine with no video input, so the real backend must report no camera.
TEST(SnapshotDefaultCamera, WithoutACameraNothingFlashesAndNothingIsSaved) {
    if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
    QTemporaryDir tmp;
    Snapshot snap; // the real Qt Multimedia backend
    int flashes = 0;
    QObject::connect(&snap, &Snapshot::screenFlashed, [&] { ++flashes; });
    testing::internal::CaptureStdout();
    EXPECT_EQ(snap.saveImageToPath(tmp.path() + "/Pictures"), QString());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no camera found"), std::string::npos) << out;
    EXPECT_EQ(flashes, 0);
    // No overlay may be left open.
    EXPECT_TRUE(flashOverlays().isEmpty());
}

// The checks run inside the screenFlashed handler, while the overlays are showing. There must be
// one overlay per screen, covering its geometry, in the opaque colour: the 128 alpha is not in the
// palette. Each overlay must ignore input, stay on top and have no frame.
TEST_F(SnapshotTest, FlashCoversEveryScreenWithTheColourThenGoes) {
    ASSERT_FALSE(QGuiApplication::screens().isEmpty());
    auto snap = makeSnapshot();
    int seen = 0;
    QObject::connect(snap.get(), &Snapshot::screenFlashed, [&] {
        const QList<QWidget*> overlays = flashOverlays();
        EXPECT_EQ(overlays.size(), QGuiApplication::screens().size());
        for (QWidget* w : overlays) {
            ++seen;
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(w->geometry(), w->screen()->geometry());
            EXPECT_EQ(w->palette().color(QPalette::Window), QColor(255, 0, 0));
            EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowTransparentForInput));
            EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
        }
    });
    snap->flashScreenUsingFlashColor(QColor(255, 0, 0, 128), 0.05, 0.05);
    EXPECT_GT(seen, 0);
    // Up to 5 s is allowed for the fade to finish and the overlays to close.
    EXPECT_TRUE(test::waitUntil([] { return flashOverlays().isEmpty(); }, std::chrono::seconds(5)))
        << "the overlays must close after fading out";
}

// Inside the test session a PulseAudio null sink takes the sound; its monitor is recorded.
TEST(SnapshotSound, ShutterSoundReachesTheAudioOutput) {
    // A successful pactl info means a PulseAudio server is running.
    QProcess info;
    info.start("pactl", {"info"});
    if (!info.waitForFinished(5000) || info.exitStatus() != QProcess::NormalExit || info.exitCode() != 0)
        GTEST_SKIP() << "no PulseAudio server answers (run inside scripts/test.sh's session)";
    ASSERT_FALSE(QMediaDevices::audioOutputs().isEmpty()) << "PulseAudio runs but Qt lists no audio output";

    QProcess rec;
    QByteArray pcm;
    QObject::connect(&rec, &QProcess::readyReadStandardOutput, [&] { pcm += rec.readAllStandardOutput(); });
    // parec records the null sink's monitor as raw 16-bit little-endian mono PCM at 16 kHz and
    // streams it on standard output.
    rec.start("parec", {"--device=kanvo_null.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                        "--latency-msec=20"});
    ASSERT_TRUE(rec.waitForStarted(5000));
    // The test waits for the first bytes, so that recording is running before the sound plays.
    ASSERT_TRUE(test::waitUntil([&] { return pcm.size() > 0; }, std::chrono::seconds(5)))
        << "the monitor of kanvo_null delivers nothing";
    // The baseline is rounded down to an even byte count so that scanning stays on sample
    // boundaries; 1001 bytes becomes 1000.
    const qsizetype before = pcm.size() & ~qsizetype(1);

    // Scans only samples recorded after the baseline. Each sample is copied out with memcpy, since
    // the byte array need not be aligned for qint16.
    auto loudest = [&] {
        int peak = 0;
        for (qsizetype i = before; i + 1 < pcm.size(); i += 2) {
            qint16 v;
            std::memcpy(&v, pcm.constData() + i, 2);
            // The absolute value is taken as int because -32768 has no positive qint16.
            peak = std::max(peak, std::abs(int(v)));
        }
        return peak;
    };
    // With no backend, only the shutter notification is exercised.
    Snapshot snap(nullptr);
    snap.setTimings({0, 0.02, 0.001, 0.02, 1});
    int sounds = 0;
    QObject::connect(&snap, &Snapshot::shutterSoundStarted, [&] { ++sounds; });
    snap.doUserPhotoNotification();
    EXPECT_EQ(sounds, 1);
    // A peak above 1000, out of 32767, counts as sound reaching the sink.
    EXPECT_TRUE(test::waitUntil([&] { return loudest() > 1000; }, std::chrono::seconds(5)))
        << "only silence reached the sink (peak " << loudest() << ")";
    // parec records until it is stopped, so it is killed here.
    rec.kill();
    rec.waitForFinished(5000);
}

// The real default timings apply here. Starting the state's clock makes capture() record when the
// still was asked for: at least 1500 ms in, with a total of at least 2800 ms.
TEST_F(SnapshotTest, DefaultTimingsWarmUpThenFlashAndPause) {
    auto snap = makeSnapshot();
    snap->setTimings(Snapshot::Timings{});
    state->clock.start();
    const QString path = snap->saveImageToPath(tmp.path() + "/Pictures");
    const qint64 total = state->clock.elapsed();
    EXPECT_FALSE(path.isEmpty());
    EXPECT_GE(state->requestedAtMs, 1500) << "the still is requested after the warm-up";
    EXPECT_GE(total, 2800) << "warm-up, flash and sound pause";
    EXPECT_EQ(flashes, 1);
}
