// SPDX-License-Identifier: GPL-3.0-or-later
// Movies that go on where they stopped, and test renders: the packaged kanvo on the command
// line with the real gen, killed outright half-way, and the movies compared with FFmpeg.

#include "Package.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <signal.h>

using namespace kanvo;

namespace {

class Resume : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestPackage::haveTools()) GTEST_SKIP() << "gen or gen-mkmodel not built";
        pkg = std::make_unique<TestPackage>(QStringList{"ink"});
        ASSERT_TRUE(pkg->ok());
        // Every run of the style tool leaves a line in a file: what a run did, not how long it took.
        const QString gen = QDir(pkg->root()).filePath("libexec/kanvo/gen");
        ASSERT_TRUE(QFile::rename(gen, gen + ".real"));
        toolRuns = work.path() + "/tool-runs";
        test::writeScript(gen,
                          "#!/bin/sh\necho run >> '" + toolRuns.toUtf8() + "'\nexec \"$0.real\" \"$@\"\n");
    }

    int toolRunCount() const { return int(test::readFile(toolRuns).count('\n')); }
    void forgetToolRuns() const { QFile::remove(toolRuns); }

    QString keptFolder() const { return pkg->home() + "/.cache/kanvo"; }
    QStringList keptJobs() const {
        return QDir(keptFolder()).entryList({"job-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    static QString probe(const QString& movie, const QStringList& args) {
        return QString::fromUtf8(runTool("ffprobe", QStringList{"-v", "error"} + args + QStringList{movie}));
    }
    // Each packet's times and key flag, per track: the movie's timing and its tracks.
    static QString packets(const QString& movie, const QString& track) {
        return probe(movie, {"-select_streams", track, "-show_entries", "packet=pts,dts,duration,flags",
                             "-of", "csv=p=0"});
    }

    std::unique_ptr<TestPackage> pkg;
    QTemporaryDir work;
    QString toolRuns;
};

} // namespace

// Killed with SIGKILL after half its frames, the run leaves the finished segments behind; the
// next run of the same job takes them up, stylizes only the rest, and makes the movie an
// uninterrupted run makes: same frames, times and sound. Steady movies go on with their chain.
TEST_F(Resume, AKilledMovieGoesOnWhereItStoppedAndEqualsAnUninterruptedRun) {
    const QString clip = work.path() + "/clip.mp4";
    // 60 frames at 15 a second, with sound: four segments of 15 frames.
    ASSERT_TRUE(makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=4", "-f",
                                 "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "libx264",
                                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}));
    for (const QStringList& mode : {QStringList{}, QStringList{"--steady"}}) {
        SCOPED_TRACE(mode.join(' ').toStdString());
        const QStringList args = QStringList{"--stylize", clip, "--style", "ink"} + mode;
        const QString whole = work.path() + "/whole" + mode.join("");
        const QString resumed = work.path() + "/resumed" + mode.join("");

        forgetToolRuns();
        QByteArray out, err;
        ASSERT_EQ(pkg->run(args + QStringList{"--output-dir", whole}, &out, &err), 0) << err.toStdString();
        EXPECT_EQ(toolRunCount(), 60);
        EXPECT_FALSE(err.contains("resuming")) << err.toStdString();
        EXPECT_TRUE(keptJobs().isEmpty()) << "a made movie's kept frames are removed";

        // Killed outright once frame 31 or later has started: two segments are kept by then.
        QProcess p;
        p.setProcessEnvironment(pkg->environment());
        p.start(pkg->kanvo(), args + QStringList{"--output-dir", resumed});
        ASSERT_TRUE(p.waitForStarted());
        static const QRegularExpression frameLine("frame (\\d+) of 60");
        int reached = 0;
        err.clear();
        ASSERT_TRUE(test::waitUntil(
            [&] {
                p.waitForReadyRead(50);
                err += p.readAllStandardError();
                for (auto it = frameLine.globalMatch(QString::fromUtf8(err)); it.hasNext();)
                    reached = std::max(reached, it.next().captured(1).toInt());
                return reached >= 31 && reached < 60;
            },
            std::chrono::seconds(120)))
            << err.toStdString();
        ::kill(pid_t(p.processId()), SIGKILL);
        ASSERT_TRUE(p.waitForFinished(10000));
        const QStringList jobs = keptJobs();
        ASSERT_EQ(jobs.size(), 1);
        const QFileInfo folder(keptFolder() + "/" + jobs.first());
        EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        EXPECT_TRUE(QFileInfo::exists(folder.filePath() + "/t0-000001.segment"));
        EXPECT_FALSE(
            QFileInfo::exists(resumed + "/Kanvo - clip - ink" + (mode.isEmpty() ? "" : " steady") + ".mp4"));

        forgetToolRuns();
        ASSERT_EQ(pkg->run(args + QStringList{"--output-dir", resumed}, &out, &err), 0) << err.toStdString();
        const QRegularExpressionMatch said =
            QRegularExpression("clip\\.mp4: resuming at frame (\\d+) of 60\n").match(QString::fromUtf8(err));
        ASSERT_TRUE(said.hasMatch()) << err.toStdString();
        const int from = said.captured(1).toInt();
        // Whole segments of 15 frames: at least those before the frame seen started.
        EXPECT_GE(from, (reached - 1) / 15 * 15 + 1);
        EXPECT_EQ((from - 1) % 15, 0);
        EXPECT_EQ(toolRunCount(), 60 - (from - 1)) << "only the frames not kept are stylized again";
        EXPECT_TRUE(keptJobs().isEmpty());

        const QString name = QString("/Kanvo - clip - ink") + (mode.isEmpty() ? "" : " steady") + ".mp4";
        const QString a = whole + name, b = resumed + name;
        EXPECT_EQ(probe(b, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames,r_frame_rate,time_base", "-of", "csv=p=0"}),
                  probe(a, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames,r_frame_rate,time_base", "-of", "csv=p=0"}));
        EXPECT_TRUE(probe(a, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0"})
                        .startsWith("60"));
        EXPECT_EQ(packets(b, "v:0"), packets(a, "v:0"));
        EXPECT_EQ(packets(b, "a:0"), packets(a, "a:0"));
        EXPECT_FALSE(packets(a, "a:0").isEmpty());
        // The frames themselves: the encoder is deterministic, so not even its noise differs.
        const QStringList frames{"-v", "error", "-i", "", "-map", "0:v", "-f", "framemd5", "-"};
        QStringList fa = frames, fb = frames;
        fa[3] = a;
        fb[3] = b;
        const QByteArray ma = runTool("ffmpeg", fa);
        EXPECT_FALSE(ma.isEmpty());
        EXPECT_EQ(runTool("ffmpeg", fb), ma);
    }
}

// A test render makes the first seconds under a name of its own, and leaves the full render's
// name and any kept work alone.
TEST_F(Resume, FirstSecondsMakeAShortMovieUnderItsOwnName) {
    const QString clip = work.path() + "/clip.mp4";
    ASSERT_TRUE(makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=6", "-f", "lavfi",
                                 "-i", "sine=duration=6", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                 "aac", "-shortest"}));
    const QString outDir = work.path() + "/out";
    QByteArray out, err;
    ASSERT_EQ(pkg->run({"--stylize", clip, "--style", "ink", "--first-seconds", "3", "--output-dir", outDir},
                       &out, &err),
              0)
        << err.toStdString();
    const QString trial = outDir + "/Kanvo - clip - ink try 3s.mp4";
    EXPECT_EQ(out, (trial + "\n").toUtf8());
    EXPECT_FALSE(QFileInfo::exists(outDir + "/Kanvo - clip - ink.mp4"));
    EXPECT_EQ(toolRunCount(), 30);
    EXPECT_EQ(probe(trial, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0"})
                  .trimmed(),
              "30");
    const double video =
        probe(trial, {"-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0"})
            .toDouble();
    const double sound =
        probe(trial, {"-select_streams", "a:0", "-show_entries", "stream=duration", "-of", "csv=p=0"})
            .toDouble();
    EXPECT_NEAR(video, 3.0, 1e-6);
    EXPECT_NEAR(sound, 3.0, 0.05); // up to one AAC frame of 1024 samples beyond
    EXPECT_TRUE(keptJobs().isEmpty()) << "a test render keeps nothing";

    EXPECT_EQ(pkg->run({"--stylize", clip, "--first-seconds", "0"}, &out, &err), 2);
    EXPECT_TRUE(err.contains("--first-seconds needs a number of seconds above 0")) << err.toStdString();
}

// Frame times that vary (frames left out right after a segment's first frame) still join
// into one movie: every frame keeps its time.
TEST_F(Resume, AMovieWithAGapAfterASegmentJoinIsMadeWithItsFrameTimes) {
    const QString clip = work.path() + "/gap.mp4";
    ASSERT_TRUE(makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=15:duration=4", "-vf",
                                 "select='not(between(n\\,16\\,18))'", "-fps_mode", "vfr", "-c:v", "libx264",
                                 "-pix_fmt", "yuv420p"}));
    QByteArray out, err;
    ASSERT_EQ(pkg->run({"--stylize", clip, "--style", "ink", "--output-dir", work.path()}, &out, &err), 0)
        << err.toStdString();
    auto times = [](const QString& movie) {
        QStringList out;
        const QString text =
            probe(movie, {"-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0"});
        for (QString line : text.split('\n', Qt::SkipEmptyParts))
            out << line.remove(',').trimmed();
        return out;
    };
    const QStringList made = times(work.path() + "/Kanvo - gap - ink.mp4");
    EXPECT_EQ(made.size(), 57);
    EXPECT_EQ(made, times(clip));
}
