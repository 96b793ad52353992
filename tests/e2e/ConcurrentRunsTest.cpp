// SPDX-License-Identifier: GPL-3.0-or-later
// Two kanvo processes of one user at once: same-named pictures from different folders, and
// two movies. Each result must be what the same run makes alone.

#include "Package.h"

#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>

#include <signal.h>

using namespace kanvo;

namespace {

// Each test gets a fresh package with a single style named ink and its own temporary folder; tests
// skip when the gen tools are not built.
class TwoAtOnce : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestPackage::haveTools()) GTEST_SKIP() << "gen or gen-mkmodel not built";
        pkg = std::make_unique<TestPackage>(QStringList{"ink"});
        ASSERT_TRUE(pkg->ok());
    }

    // Runs `first` and `second` as two kanvo processes started together, waits for both
    // (bounded) and returns their exit codes.
    std::pair<int, int> runTogether(const QStringList& first, const QStringList& second,
                                    QByteArray* firstOut = nullptr, QByteArray* secondOut = nullptr) {
        QProcess a, b;
        a.setProcessEnvironment(pkg->environment());
        b.setProcessEnvironment(pkg->environment());
        // Both processes are started before either is awaited, so their work overlaps; they share
        // the package environment and with it the working folder checked afterwards.
        a.start(pkg->kanvo(), first);
        b.start(pkg->kanvo(), second);
        EXPECT_TRUE(a.waitForStarted() && b.waitForStarted());
        // Each wait is bounded at 120000 ms; a process still running afterwards is handled in code
        // rather than left behind.
        a.waitForFinished(120000);
        b.waitForFinished(120000);
        // code kills and reaps a process that is still running and returns -1 for it, records a
        // failure with its standard error when it exits non-zero, and returns -1 for a crash so a
        // crash never passes as exit code 0.
        auto code = [](QProcess& p) {
            if (p.state() != QProcess::NotRunning) {
                ADD_FAILURE() << "still running after two minutes";
                p.kill();
                p.waitForFinished();
                return -1;
            }
            const QByteArray err = p.readAllStandardError();
            EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
            return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        };
        // Standard output is read after both codes are taken; QProcess keeps a finished process's
        // unread output, so it is still available here.
        const std::pair<int, int> codes{code(a), code(b)};
        if (firstOut) *firstOut = a.readAllStandardOutput();
        if (secondOut) *secondOut = b.readAllStandardOutput();
        return codes;
    }

    // Nothing of any job is left in the private working folder the two processes shared.
    void expectNoWorkingFilesLeft() const {
        // The check includes hidden entries, so leftover dot files count as well; the failure
        // message lists only the visible ones.
        const QString working = pkg->workingFolder();
        EXPECT_TRUE(QDir(working).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << QDir(working).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
    }

    std::unique_ptr<TestPackage> pkg;
    QTemporaryDir work;
};

// A picture whose content depends on `seed`, saved as a camera would name it.
QString cameraPicture(const QString& folder, int seed) {
    // Seed 1 gives a background hue of 70 and seed 2 a hue of 140, and the twelve rectangles move
    // with the seed, so different seeds give clearly different content at 320 × 240.
    QImage img(320, 240, QImage::Format_RGB32);
    QPainter p(&img);
    p.fillRect(img.rect(), QColor::fromHsv(seed * 70 % 360, 180, 200));
    for (int i = 0; i < 12; ++i)
        p.fillRect((i * 37 * seed) % 300, (i * 23 + seed * 11) % 220, 40, 30,
                   QColor::fromHsv((i * 30 + seed * 90) % 360, 220, 240));
    p.end();
    // Both pictures are named IMG_0001.JPG in different folders, which is what makes the result
    // names collide; an empty path signals a failed save.
    QDir().mkpath(folder);
    const QString path = folder + "/IMG_0001.JPG";
    return img.save(path, "JPG", 95) ? path : QString();
}

// The largest difference of one colour channel between two pictures of one size.
int largestDifference(const QImage& x, const QImage& y) {
    // Both are converted to RGB32 so pixels can be read as QRgb; the loops run over x's size, so y
    // must be at least as large as x.
    const QImage a = x.convertToFormat(QImage::Format_RGB32), b = y.convertToFormat(QImage::Format_RGB32);
    int most = 0;
    for (int row = 0; row < a.height(); ++row) {
        const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(row));
        const QRgb* pb = reinterpret_cast<const QRgb*>(b.constScanLine(row));
        for (int col = 0; col < a.width(); ++col)
            most = std::max({most, std::abs(qRed(pa[col]) - qRed(pb[col])),
                             std::abs(qGreen(pa[col]) - qGreen(pb[col])),
                             std::abs(qBlue(pa[col]) - qBlue(pb[col]))});
    }
    return most;
}

// Every decoded frame of a movie's first video track as packed RGB bytes.
QByteArray decodedFrames(const QString& movie) {
    // -map 0:v:0 picks the first video track and rgb24 writes 3 bytes per pixel, so a 96 × 64
    // frame is 18432 bytes and the length counts frames.
    return runTool("ffmpeg",
                   {"-v", "error", "-i", movie, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

// The mean absolute difference per byte of two decodings of one length.
double meanDifference(const QByteArray& a, const QByteArray& b) {
    double sum = 0;
    // The loop runs over a's length and reads b at the same index, so b must be at least as long;
    // an empty a gives 0.
    for (qsizetype i = 0; i < a.size(); ++i)
        sum += std::abs(int(quint8(a[i])) - int(quint8(b[i])));
    return a.isEmpty() ? 0 : sum / double(a.size());
}

} // namespace

// Each picture is first stylized alone to give the expected result, then both together three
// times; together each must match its lone result within 1 per channel.
TEST_F(TwoAtOnce, SameNamedPicturesFromTwoFoldersEachGiveTheirOwnResult) {
    const QString one = cameraPicture(QDir(work.path()).filePath("card-a/DCIM"), 1);
    const QString two = cameraPicture(QDir(work.path()).filePath("card-b/DCIM"), 2);
    ASSERT_FALSE(one.isEmpty());
    ASSERT_FALSE(two.isEmpty());
    auto args = [&](const QString& input, const QString& out) {
        return QStringList{"--stylize", input, "--style", "ink", "--output-dir", out};
    };
    const QString name = "/Kanvo - IMG_0001 - ink 0.4MP.JPG";
    QByteArray err;
    ASSERT_EQ(pkg->run(args(one, work.path() + "/alone-a"), nullptr, &err), 0) << err.toStdString();
    ASSERT_EQ(pkg->run(args(two, work.path() + "/alone-b"), nullptr, &err), 0) << err.toStdString();
    const QImage aloneA(work.path() + "/alone-a" + name), aloneB(work.path() + "/alone-b" + name);
    ASSERT_FALSE(aloneA.isNull());
    ASSERT_FALSE(aloneB.isNull());
    // A difference above 40 shows the two results are distinct, so a mix-up between the runs could
    // not pass the later checks.
    ASSERT_GT(largestDifference(aloneA, aloneB), 40) << "the two pictures must give results told apart";

    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < 3; ++round) {
        const QString outA = work.path() + QStringLiteral("/together-a%1").arg(round);
        const QString outB = work.path() + QStringLiteral("/together-b%1").arg(round);
        const auto [codeA, codeB] = runTogether(args(one, outA), args(two, outB));
        ASSERT_EQ(codeA, 0) << round;
        ASSERT_EQ(codeB, 0) << round;
        const QImage togetherA(outA + name), togetherB(outB + name);
        ASSERT_EQ(togetherA.size(), aloneA.size()) << round;
        ASSERT_EQ(togetherB.size(), aloneB.size()) << round;
        // A tolerance of 1 per channel still catches a result made from the other picture, which
        // differs by more than 40.
        EXPECT_LE(largestDifference(togetherA, aloneA), 1) << round;
        EXPECT_LE(largestDifference(togetherB, aloneB), 1) << round;
    }
    std::printf("three rounds of two pictures at once: %.1f s\n", timer.elapsed() / 1000.0);
    expectNoWorkingFilesLeft();
}

TEST_F(TwoAtOnce, TwoMoviesAtOnceEachGiveTheirOwnResult) {
    const QString clipA = QDir(work.path()).filePath("a/clip.mp4");
    const QString clipB = QDir(work.path()).filePath("b/clip.mp4");
    QDir(work.path()).mkpath("a");
    QDir(work.path()).mkpath("b");
    // testsrc and smptebars give two different test patterns, 96 × 64 at 10 frames a second for
    // 1.2 s, that is 12 frames.
    ASSERT_TRUE(makeMovie(clipA, {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1.2", "-c:v",
                                  "libx264", "-pix_fmt", "yuv420p"}));
    ASSERT_TRUE(makeMovie(clipB, {"-f", "lavfi", "-i", "smptebars=size=96x64:rate=10:duration=1.2", "-c:v",
                                  "libx264", "-pix_fmt", "yuv420p"}));
    auto args = [&](const QString& input, const QString& out) {
        return QStringList{"--stylize", input, "--style", "ink", "--output-dir", out};
    };
    const QString name = "/Kanvo - clip - ink.mp4";
    QByteArray err;
    ASSERT_EQ(pkg->run(args(clipA, work.path() + "/alone-a"), nullptr, &err), 0) << err.toStdString();
    ASSERT_EQ(pkg->run(args(clipB, work.path() + "/alone-b"), nullptr, &err), 0) << err.toStdString();
    const QByteArray aloneA = decodedFrames(work.path() + "/alone-a" + name);
    const QByteArray aloneB = decodedFrames(work.path() + "/alone-b" + name);
    // 12 frames × 96 × 64 × 3 bytes = 221184 bytes, so the result keeps every frame at the input
    // size.
    ASSERT_EQ(aloneA.size(), 12 * 96 * 64 * 3);
    ASSERT_EQ(aloneB.size(), aloneA.size());
    // A mean difference above 10 per byte shows the two results differ enough to detect a swap.
    ASSERT_GT(meanDifference(aloneA, aloneB), 10.0) << "the two movies must give results told apart";

    QElapsedTimer timer;
    timer.start();
    const QString outA = work.path() + "/together-a", outB = work.path() + "/together-b";
    const auto [codeA, codeB] = runTogether(args(clipA, outA), args(clipB, outB));
    ASSERT_EQ(codeA, 0);
    ASSERT_EQ(codeB, 0);
    std::printf("two movies at once: %.1f s\n", timer.elapsed() / 1000.0);
    const QByteArray togetherA = decodedFrames(outA + name), togetherB = decodedFrames(outB + name);
    // The limit of 0.5 per byte below is far under the difference above 10 between the two movies,
    // so a swapped or mixed result fails it.
    ASSERT_EQ(togetherA.size(), aloneA.size());
    ASSERT_EQ(togetherB.size(), aloneB.size());
    // The same frames through the same encoder: equal but for the codec's rounding.
    EXPECT_LT(meanDifference(togetherA, aloneA), 0.5);
    EXPECT_LT(meanDifference(togetherB, aloneB), 0.5);
    expectNoWorkingFilesLeft();
}

// Runs that differ in one setting that changes the pixels never share a result's name: both
// results stay, each printed by the run that made it.
TEST_F(TwoAtOnce, RunsThatDifferInOneSettingKeepBothResults) {
    // Both runs stylize one picture into one folder; only the megapixel limit differs, and each
    // run must print only the name of its own result.
    const QString picture = cameraPicture(QDir(work.path()).filePath("card"), 3);
    ASSERT_FALSE(picture.isEmpty());
    const QString out = work.path() + "/out";
    auto args = [&](const QString& input, const QStringList& more) {
        return QStringList{"--stylize", input, "--style", "ink", "--output-dir", out} + more;
    };
    QByteArray outA, outB;
    // Limits 0.036 and 0.044 megapixels are 36000 and 44000 pixels; the 320 × 240 = 76800 pixel
    // input is above both, so each result is scaled to its own limit and the names differ by the
    // limit.
    auto [codeA, codeB] = runTogether(args(picture, {"--max-megapixels", "0.036"}),
                                      args(picture, {"--max-megapixels", "0.044"}), &outA, &outB);
    ASSERT_EQ(codeA, 0);
    ASSERT_EQ(codeB, 0);
    const QString small = out + "/Kanvo - IMG_0001 - ink 0.036MP.JPG";
    const QString large = out + "/Kanvo - IMG_0001 - ink 0.044MP.JPG";
    // Standard output is exactly the result's path and a newline, so a run never reports the other
    // run's file.
    EXPECT_EQ(outA, (small + "\n").toUtf8());
    EXPECT_EQ(outB, (large + "\n").toUtf8());
    // The small result fits in 36000 pixels and the large one exceeds it, which shows each file
    // holds its own run's size.
    EXPECT_LE(QImage(small).width() * QImage(small).height(), 36000);
    EXPECT_GT(QImage(large).width() * QImage(large).height(), 36000);

    const QString clip = QDir(work.path()).filePath("clip.mp4");
    ASSERT_TRUE(makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-c:v",
                                 "libx264", "-pix_fmt", "yuv420p"}));
    // The second pair differs only in --steady, which adds "steady" to the name; each must still
    // hold 10 frames of 96 × 64, the 1 s clip at 10 frames a second.
    std::tie(codeA, codeB) = runTogether(args(clip, {}), args(clip, {"--steady"}), &outA, &outB);
    ASSERT_EQ(codeA, 0);
    ASSERT_EQ(codeB, 0);
    const QString plain = out + "/Kanvo - clip - ink.mp4", steady = out + "/Kanvo - clip - ink steady.mp4";
    EXPECT_EQ(outA, (plain + "\n").toUtf8());
    EXPECT_EQ(outB, (steady + "\n").toUtf8());
    EXPECT_EQ(decodedFrames(plain).size(), 10 * 96 * 64 * 3);
    EXPECT_EQ(decodedFrames(steady).size(), 10 * 96 * 64 * 3);
    expectNoWorkingFilesLeft();
}

namespace {
// The process ids of the children of `pid`.
QList<qint64> childrenOf(qint64 pid) {
    // Each thread of the process lists its own children in /proc/<pid>/task/<tid>/children as
    // space-separated ids, so all threads are read; unreadable files are skipped and a process
    // with none gives an empty list.
    QList<qint64> children;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task + "/children"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& id : f.readAll().split(' '))
            if (!id.trimmed().isEmpty()) children << id.trimmed().toLongLong();
    }
    return children;
}
} // namespace

// Two runs of one picture that differ only in the watermark write to one name. The run
// whose style tool is killed made nothing and says so, although a picture of its name
// appears meanwhile (the other run's); the other run reports the picture it made.
TEST_F(TwoAtOnce, RunsThatDifferOnlyInTheWatermarkEachReportOnlyWhatTheyMade) {
    // At 2400 × 1600 = 3840000 pixels the picture exceeds the 2 megapixel limit, so the result's
    // name carries 2.0MP.
    const QString big = test::writePicture(work.path() + "/big.png", 2400, 1600);
    const QString out = work.path() + "/out";
    const QStringList args{"--stylize", big, "--style", "ink", "--max-megapixels", "2", "--output-dir", out};
    QProcess a, b;
    a.setProcessEnvironment(pkg->environment());
    b.setProcessEnvironment(pkg->environment());
    a.start(pkg->kanvo(), args);
    b.start(pkg->kanvo(), args + QStringList{"--no-watermark"});
    ASSERT_TRUE(a.waitForStarted() && b.waitForStarted());
    // Kill b's style tool outright once it runs.
    qint64 gen = 0;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (qint64 child : childrenOf(b.processId())) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(child));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "gen") gen = child;
            }
            return gen != 0;
        },
        std::chrono::seconds(60)));
    // SIGKILL cannot be caught, so b's tool ends at once and b must report the failure itself.
    ASSERT_EQ(::kill(pid_t(gen), SIGKILL), 0);
    ASSERT_TRUE(a.waitForFinished(120000));
    ASSERT_TRUE(b.waitForFinished(120000));
    const QString made = out + "/Kanvo - big - ink 2.0MP.png";
    EXPECT_EQ(a.exitCode(), 0) << a.readAllStandardError().toStdString();
    EXPECT_EQ(a.readAllStandardOutput(), (made + "\n").toUtf8());
    EXPECT_EQ(b.exitCode(), 1);
    EXPECT_TRUE(b.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(b.readAllStandardError().contains("style tool")) << "says why";
    EXPECT_TRUE(QFileInfo(made).isFile());
    // No file beginning with a dot is left in the output folder, so neither run leaves a hidden
    // partial file next to the result.
    EXPECT_TRUE(QDir(out).entryList(QDir::Hidden | QDir::Files).filter(QRegularExpression("^\\.")).isEmpty());
    expectNoWorkingFilesLeft();
}
