// SPDX-License-Identifier: GPL-3.0-or-later
#include "MovieStylizer.h"
#include "Bundle.h"
#include "MediaFixtures.h"
#include "MovieFixture.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "Watermark.h"
#include "WorkingFolder.h"

#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>
#include <mutex>
#include <random>

using namespace kanvo;

namespace {

// The frame file lives in the per-user runtime folder: give this test process its own.
class RuntimeFolder : public ::testing::Environment {
public:
    // Runs once before any test and points XDG_RUNTIME_DIR at a temporary folder owned by this
    // object. Processes this test process starts afterwards see the same value, so frame files
    // never land in the user's real runtime folder.
    void SetUp() override { qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8()); }
    QTemporaryDir dir;
};
// Registration happens during static initialisation, and gtest takes ownership of the environment.
// The returned pointer is kept only so the call has somewhere to go at namespace scope.
const auto* const runtimeFolder = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

// Returns the SHA-256 of the whole file, or an empty array when the file cannot be opened. Two
// unreadable files therefore compare equal, so callers use it on files they know exist to prove
// bytes were left untouched.
QByteArray digestOf(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

// Compares each of red, green and blue within the tolerance and ignores alpha. For example, (230,
// 10, 10) against red gives differences 25, 10 and 10, all within the default 40, so it counts as
// red.
bool near(const QColor& c, const QColor& want, int tolerance = 40) {
    return std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
           std::abs(c.blue() - want.blue()) <= tolerance;
}

// Collects what the frame step announces.
struct Announcements {
    // Members are initialised in declaration order, so the mutex and both lists already exist when
    // the observers below register. A callback arriving at once therefore finds them constructed.
    std::mutex mutex;
    std::vector<double> progress;
    QStringList shown;
    // Values whose payload is not a number give a null pointer from payloadNumber and are skipped
    // rather than recorded.
    NotificationCenter::Token progressToken = NotificationCenter::defaultCenter().addObserver(
        Notifications::movieProgress, [this](const Payload& p) {
            std::lock_guard lock(mutex);
            if (const double* v = payloadNumber(p)) progress.push_back(*v);
        });
    // Each displayImage payload is a file path string; the tests check the path, not the picture
    // in it.
    NotificationCenter::Token shownToken = NotificationCenter::defaultCenter().addObserver(
        Notifications::displayImage, [this](const Payload& p) {
            std::lock_guard lock(mutex);
            if (const QString* s = payloadString(p)) shown << *s;
        });
};

// Runs operations over the package that MovieFixture builds. framesFolder and removeWatermark let
// a test change the settings of every operation that run() makes after them.
class MovieTest : public test::MovieFixture {
protected:
    // A model file for the stand-in tool (see FakeGen.cpp).
    QString model(const QString& name, const QByteArray& behaviour) {
        // Writes the behaviour word into models/<name>.model under the temporary folder and
        // returns that path. The word decides what the tool does with each frame in these tests.
        return test::writeFile(path("models/" + name + ".model"), behaviour);
    }
    // Builds, configures, starts and waits for one operation, then returns a copy of its result.
    // The caller's ASSERT on the kind then reports any failure message.
    Result run(const QString& source, const QString& output, const QString& modelPath,
               const QStringList& models = {}, MovieStylizerOptions options = {}) {
        MovieStylizer op(source, output, modelPath, models, options);
        if (!framesFolder.isEmpty()) op.setWorkingFolder(framesFolder);
        op.setRemoveWatermark(removeWatermark);
        // A freshly made operation must already report executing and not finished before start()
        // is called; these checks pin that state.
        EXPECT_TRUE(op.isExecuting());
        EXPECT_FALSE(op.isFinished());
        op.start();
        // Waits up to 300000 ms, five minutes. The large source in FrameSizeAndTimingAreKept needs
        // the room.
        const bool finished = op.waitUntilFinished(300000);
        EXPECT_TRUE(finished);
        // On a timeout, result() is never read; a failure carrying "timed out" is made up here, so
        // the caller's kind check fails with that message.
        if (!finished) return {Result::Kind::failure, "timed out"};
        EXPECT_FALSE(op.isExecuting());
        return *op.result();
    }
    // The folder given to the operations run() makes; empty: each makes its own.
    QString framesFolder;
    // The watermark choice given to them (none: the watermark is kept).
    std::optional<bool> removeWatermark;
    // Files the writer might have left in a folder besides the expected ones.
    QStringList leftovers(const QString& folder) const {
        // QStringList::filter keeps names that contain ".part" anywhere, case-sensitively. Hidden
        // and system entries are listed too, so a dot-named partial file is caught. Only the top
        // level of the folder is searched.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).filter(".part");
    }
};

// A 2 s source at 10 fps gives 20 frames. It carries an audio track and a subtitle track, so all
// three kinds of track are checked.
TEST_F(MovieTest, StylizesEveryFrameAndCopiesTheOtherTracks) {
    test::writeFile(path("subs.srt"),
                    "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n2\n00:00:01,200 --> 00:00:01,800\nBye\n");
    // libx264's defaults use B-frames, so presentation and decoding order differ.
    const QString source =
        test::makeMovie(path("clip.mp4"), 64, 48, 2, {"-f",       "lavfi",
                                                      "-i",       "sine=frequency=440:duration=2",
                                                      "-i",       path("subs.srt"),
                                                      "-map",     "0",
                                                      "-map",     "1",
                                                      "-map",     "2",
                                                      "-c:v",     "libx264",
                                                      "-pix_fmt", "yuv420p",
                                                      "-c:a",     "aac",
                                                      "-c:s",     "mov_text"},
                        "10");
    ASSERT_FALSE(source.isEmpty());
    const QByteArray sourceBytes = digestOf(source);
    // The output name already holds a file, so success also shows that an older result is
    // replaced.
    const QString output = test::writeFile(path("out/clip - red.mov"), "an older result");

    Announcements seen;
    // With the model written as "fill #ff0000", every checked frame must come out red.
    const Result r = run(source, output, model("red", "fill #ff0000"));
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();

    const auto video = test::probeStreams(output, "video");
    ASSERT_EQ(video.size(), 1);
    EXPECT_EQ(video[0]["codec_name"].toString(), "h264");
    EXPECT_EQ(video[0]["width"].toInt(), 64);
    EXPECT_EQ(video[0]["height"].toInt(), 48);
    // The frame times of the source are the reference. Equal lists show that reordered B-frames
    // keep their presentation times.
    const QStringList times = test::videoFrameTimes(source);
    EXPECT_EQ(times.size(), 20);
    EXPECT_EQ(test::videoFrameTimes(output), times);
    // Matching stream digests for audio and subtitles show those tracks come through unchanged.
    EXPECT_EQ(test::streamDigest(output, "0:a"), test::streamDigest(source, "0:a"));
    EXPECT_EQ(test::streamDigest(output, "0:s"), test::streamDigest(source, "0:s"));
    // Samples the start, the middle and near the end of the movie at the centre pixel (32, 24) of
    // the 64 x 48 frame.
    for (double t : {0.0, 1.0, 1.9}) {
        const QImage frame = test::frameAt(output, t);
        ASSERT_FALSE(frame.isNull());
        EXPECT_TRUE(near(frame.pixelColor(32, 24), Qt::red)) << t;
    }

    // One progress value and one picture per frame, in order, up to the end of the movie.
    ASSERT_EQ(seen.progress.size(), 20u);
    // With 20 frames the first value should be near 1/20 = 0.05 and the last near 1.0, rising in
    // between.
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
    EXPECT_NEAR(seen.progress.front(), 0.05, 0.01);
    EXPECT_NEAR(seen.progress.back(), 1.0, 0.02);
    EXPECT_EQ(seen.shown.size(), 20);
    // Without a folder of its job, the operation works in one of its own, gone with it.
    const QString frameFile = seen.shown.first();
    // The path must contain the working folder's name followed by "/job-", so the operation's own
    // job folder is in use.
    EXPECT_TRUE(frameFile.contains(QStringLiteral("/%1/job-").arg(QLatin1String(kWorkingFolderName))))
        << frameFile.toStdString();
    EXPECT_TRUE(frameFile.endsWith("/Anything.png"));
    // The folder that held the frame file is gone once the operation has ended.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(frameFile).path()));

    // The source file's bytes are unchanged, and no .part file is left in the output folder.
    EXPECT_EQ(digestOf(source), sourceBytes);
    EXPECT_TRUE(leftovers(path("out")).isEmpty());
}

// An empty model path together with a list of three models asks for every style in turn. The
// checked times fit a 3 s, 30-frame movie split into thirds: red until 0.9, green from 1.0 and
// blue from 2.0.
TEST_F(MovieTest, AllStylesFollowOneAnotherAlongTheMovie) {
    const QString source =
        test::makeMovie(path("clip.mov"), 64, 48, 3, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "10");
    ASSERT_FALSE(source.isEmpty());
    const QStringList models{model("a", "fill #ff0000"), model("b", "fill #00ff00"),
                             model("c", "fill #0000ff")};
    const QString output = path("all.mov");
    const Result r = run(source, output, QString(), models);
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
    const struct {
        double at;
        QColor colour;
    } expected[] = {{0.0, Qt::red}, {0.8, Qt::red}, {1.5, Qt::green}, {2.5, Qt::blue}, {2.9, Qt::blue}};
    for (const auto& e : expected) {
        const QImage frame = test::frameAt(output, e.at);
        ASSERT_FALSE(frame.isNull());
        EXPECT_TRUE(near(frame.pixelColor(32, 24), e.colour)) << e.at;
    }
}

// The first field of MovieStylizerOptions is the steady flag, and change[] is indexed by it (false
// is 0, true is 1). For each pass, the absolute RGB differences between frames 0.1 s apart, from
// 0.5 s to 1.3 s, are summed over all pixels.
TEST_F(MovieTest, SteadyFramesChangeLessThanPlainOnes) {
    const QString source = test::stillNoisyMovie(path("still.mov"), 2);
    ASSERT_FALSE(source.isEmpty());
    const QString boil = model("boil", "boil");
    double change[2] = {0, 0};
    for (const bool steady : {false, true}) {
        const QString output = path(steady ? "steady.mov" : "plain.mov");
        const Result r = run(source, output, boil, {}, MovieStylizerOptions{steady});
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        QImage before = test::frameAt(output, 0.5);
        for (int i = 1; i <= 8; ++i) {
            const QImage now = test::frameAt(output, 0.5 + i * 0.1);
            ASSERT_FALSE(now.isNull());
            for (int y = 0; y < now.height(); ++y)
                for (int x = 0; x < now.width(); ++x) {
                    const QRgb a = now.pixel(x, y), b = before.pixel(x, y);
                    change[steady] += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                                      std::abs(qBlue(a) - qBlue(b));
                }
            before = now;
        }
    }
    // Steady frames must change by less than 60 % of what plain frames change under the same
    // "boil" model.
    EXPECT_LT(change[1], 0.6 * change[0]) << "plain " << change[0] << ", steady " << change[1];
}

// The pictures compared here are the displayed files rather than the movie's frames.
TEST_F(MovieTest, TheWindowSeesSteadyFramesSteadied) {
    // What the frame step shows is what goes into the movie: with steady frames, the shown
    // pictures change from one to the next as little as the movie's frames do.
    const QString source = test::stillNoisyMovie(path("still.mov"), 1.5);
    ASSERT_FALSE(source.isEmpty());
    const QString boil = model("boil", "boil");
    double change[2] = {0, 0};
    for (const bool steady : {false, true}) {
        std::vector<QImage> shown;
        const NotificationCenter::Token token =
            NotificationCenter::defaultCenter().addObserver("displayImage", [&shown](const Payload& p) {
                // Each picture is loaded inside the callback. The frame file keeps one name for
                // every frame, so reading it later would only show the last frame.
                if (const QString* file = payloadString(p)) shown.push_back(QImage(*file));
            });
        const Result r =
            run(source, path(steady ? "steady.mov" : "plain.mov"), boil, {}, MovieStylizerOptions{steady});
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        // The 1.5 s source is expected to give 15 shown pictures, one per frame.
        ASSERT_EQ(shown.size(), 15u);
        for (std::size_t i = 1; i < shown.size(); ++i) {
            ASSERT_EQ(shown[i].size(), shown[i - 1].size());
            // Sums the mean difference between each pair of consecutive shown pictures, 14 pairs
            // for 15 pictures.
            change[steady] += test::meanDifference(shown[i], shown[i - 1]);
        }
    }
    EXPECT_LT(change[1], 0.6 * change[0]) << "plain " << change[0] << ", steady " << change[1];
}

// Quality is the second options field: -1 leaves it to the encoder, 18 sets crf 18, and 0 asks for
// lossless, which x264 records as constant qp 0.
TEST_F(MovieTest, MovieQualityIsTheEncodersDefaultUnlessGiven) {
    // The encoder records its settings in the stream; "crf=23.0" is x264's default.
    const QString source = test::stillNoisyMovie(path("still.mov"), 0.5);
    ASSERT_FALSE(source.isEmpty());
    const QString keep = model("keep", "keep");
    const struct {
        int quality;
        const char* recorded;
    } cases[] = {{-1, "crf=23.0"}, {18, "crf=18.0"}, {0, "rc=cqp mbtree=0 qp=0"}}; // 0: lossless
    for (const auto& c : cases) {
        const QString output = path(QStringLiteral("q%1.mov").arg(c.quality));
        const Result r = run(source, output, keep, {}, MovieStylizerOptions{false, c.quality});
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        // x264 writes its settings into the stream as plain text, so searching the file's raw
        // bytes finds them.
        EXPECT_TRUE(test::readFile(output).contains(c.recorded)) << c.quality;
    }
}

// A lossless 480 x 272 source with time-varying noise gives the steady path real motion and
// texture to work on.
TEST_F(MovieTest, SteadyMoviesAreTheSameOnEveryRun) {
    // A moving, textured picture with fresh noise in every frame: flow, trust and blending
    // all have work to do. Fresh memory is filled differently on each run, so nothing
    // that reads memory it never wrote can come out the same by chance.
    const QString source =
        test::makeMovie(path("moving.mov"), 480, 272, 2,
                        {"-vf", "noise=alls=10:allf=t", "-c:v", "libx264", "-qp", "0"}, "10");
    ASSERT_FALSE(source.isEmpty());
    const QString boil = model("boil", "boil");
    QString first;
    // Three runs use different fill bytes. The digest of the first run becomes the reference that
    // the other two must match.
    for (const int fill : {0, 0x55, 0xaa}) {
        SCOPED_TRACE(fill);
        const QString output = path(QStringLiteral("steady%1.mov").arg(fill));
        // M_PERTURB makes glibc's malloc fill memory it hands out and frees with patterns derived
        // from this byte; 0 turns that off. It is reset straight after the run so later tests
        // allocate normally.
        mallopt(M_PERTURB, fill);
        const Result r = run(source, output, boil, {}, MovieStylizerOptions{true});
        mallopt(M_PERTURB, 0);
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        // Only the video stream's digest is compared, so container fields that may differ between
        // runs do not count.
        const QString digest = test::streamDigest(output, "0:v");
        ASSERT_FALSE(digest.isEmpty());
        if (first.isEmpty()) first = digest;
        EXPECT_EQ(digest.toStdString(), first.toStdString());
    }
}

// Steady frames over three styles; the colour tolerance of 20 is tighter than the default 40, so a
// blend with the previous style at 1.0 s or 2.0 s would fail.
TEST_F(MovieTest, SteadyFramesStartAgainAtEachStyle) {
    const QString source = test::stillNoisyMovie(path("still.mov"), 3);
    ASSERT_FALSE(source.isEmpty());
    const QStringList models{model("a", "fill #ff0000"), model("b", "fill #00ff00"),
                             model("c", "fill #0000ff")};
    const QString output = path("all.mov");
    const Result r = run(source, output, QString(), models, MovieStylizerOptions{true});
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
    // The first frame of each style is that style alone, not a blend with the one before.
    const struct {
        double at;
        QColor colour;
    } expected[] = {{0.0, Qt::red}, {1.0, Qt::green}, {2.0, Qt::blue}, {2.5, Qt::blue}};
    for (const auto& e : expected) {
        const QImage frame = test::frameAt(output, e.at);
        ASSERT_FALSE(frame.isNull());
        EXPECT_TRUE(near(frame.pixelColor(32, 24), e.colour, 20))
            << e.at << " " << frame.pixelColor(32, 24).name().toStdString();
    }
}

// The 0.3 s grey source at 10 fps gives three frames, and the frame file left in framesFolder
// holds the last one.
TEST_F(MovieTest, WatermarkGoesUnderTheStyleAtTheBottomRightUnlessRemoved) {
    // A grey movie; the stand-in negates, so the frame file left behind is the watermarked,
    // inverted last frame.
    const QString source = path("grey.mov");
    ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=320x240:rate=10:duration=0.3", "-c:v",
                              "libx264", "-pix_fmt", "yuv420p", source}));
    // The layout is computed with the same settings passed to applyWatermark in
    // FramesReachTheToolWatermarkedAsAPictureIs, for a 60 x 20 watermark on a 320 x 240 frame.
    const WatermarkLayout layout = Watermark::computeWatermarkLayout(
        320, 240, 60, 20, 90000000, Watermark::IconPosition::bottomRight, 0.5, 30);
    ASSERT_GT(layout.watermarkWidth, 2);
    const int wx = int(layout.watermarkX + layout.watermarkWidth / 2);
    // The layout's Y is counted from the bottom. A layout with watermarkY 10 and height 20 puts
    // the centre 20 rows up, which is row 219 from the top.
    const int wy =
        int(240 - 1 - (layout.watermarkY + layout.watermarkHeight / 2)); // rows counted from the top
    const QString negate = model("negate", "negate");

    ASSERT_TRUE(QDir().mkpath(path("frames")));
    // The trailing slash matters, because the frame file's path is made by appending
    // "Anything.png" directly.
    framesFolder = path("frames") + "/";
    for (bool removed : {false, true}) {
        // Both passes share framesFolder, so the second pass overwrites the first pass's frame
        // file before it is read.
        removeWatermark = removed;
        const Result r = run(source, path("out.mov"), negate);
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        const QImage last(framesFolder + "Anything.png");
        ASSERT_FALSE(last.isNull());
        EXPECT_EQ(last.size(), QSize(320, 240));
        // (40, 40) lies far from the bottom-right corner, so it shows the plain inverted grey. The
        // watermark's centre matches it only when the watermark was removed.
        const QColor background = last.pixelColor(40, 40);
        EXPECT_EQ(last.pixelColor(wx, wy) == background, removed) << "removed=" << removed;
    }
}

TEST_F(MovieTest, FramesReachTheToolWatermarkedAsAPictureIs) {
    // A movie stored without loss, so the decoded frame is the picture itself; the stand-in
    // keeps what it is given, so the frame file left behind is what the tool was given.
    QImage scene(320, 240, QImage::Format_RGB32);
    // A fixed seed makes the noisy scene the same on every run, so the expected picture is
    // reproducible.
    std::mt19937 rng(5);
    for (int y = 0; y < scene.height(); ++y)
        for (int x = 0; x < scene.width(); ++x)
            scene.setPixel(x, y, qRgb((x * 3 + int(rng() % 40)) % 256, (y * 2) % 256, int(rng() % 256)));
    const QString picture = path("scene.png");
    ASSERT_TRUE(scene.save(picture));
    const QString source = path("scene.mov");
    // PNG frames store the picture without loss; 0.2 s at 10 fps from a looped still gives two
    // frames.
    ASSERT_TRUE(
        test::ffmpeg({"-loop", "1", "-framerate", "10", "-i", picture, "-t", "0.2", "-c:v", "png", source}));

    // The picture through the watermark step on files, with the frame's settings.
    const QString expectedPath = path("expected.png");
    ASSERT_TRUE(Watermark::applyWatermark(picture, path("bundle/share/kanvo/Watermark.jpg"), 90000000,
                                          Watermark::IconPosition::bottomRight, expectedPath, 0.5, 30, 100,
                                          100));
    // Both images are converted to RGB32, so the comparison is of pixels in one format rather than
    // of file formats.
    const QImage expected = QImage(expectedPath).convertToFormat(QImage::Format_RGB32);
    // The watermark must visibly change the scene; otherwise an operation that skipped it would
    // still pass.
    ASSERT_NE(expected, scene);

    ASSERT_TRUE(QDir().mkpath(path("frames")));
    framesFolder = path("frames") + "/";
    const Result r = run(source, path("out.mov"), model("keep", "keep"));
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
    const QImage given = QImage(framesFolder + "Anything.png").convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(given, expected);
}

TEST_F(MovieTest, FrameSizeAndTimingAreKept) {
    // Each case makes a source movie with ffmpeg, runs it through the negate model, and checks the
    // output's size and frame times.
    struct Case {
        const char* name;
        QStringList makeArgs; // lavfi source arguments and codec for the source movie
        QSize size;
    };
    // 65 x 49 uses yuv444p because x264 cannot encode odd sizes in yuv420p. The tiny case uses PNG
    // for a 1 x 1 frame.
    const Case cases[] = {
        {"odd.mov",
         {"-f", "lavfi", "-i", "testsrc2=size=66x50:rate=10:duration=1,scale=65:49", "-c:v", "libx264",
          "-pix_fmt", "yuv444p"},
         {65, 49}},
        {"tiny.mov",
         {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.5,scale=1:1", "-c:v", "png"},
         {1, 1}},
        {"large.mp4",
         {"-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=10:duration=0.2", "-c:v", "libx264", "-pix_fmt",
          "yuv420p"},
         {4000, 3000}},
        // Variable frame rate: frames 3 to 6 dropped, the others keep their times.
        {"vfr.mp4",
         {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1.5", "-vf",
          "select=not(between(n\\,3\\,6))", "-vsync", "vfr", "-c:v", "libx264", "-pix_fmt", "yuv420p"},
         {64, 48}},
        // An MPEG program stream starts after zero; the new movie starts at zero.
        {"late.mpg",
         {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
          "sine=duration=1", "-c:v", "mpeg1video", "-c:a", "mp2"},
         {64, 48}},
    };
    const QString negate = model("negate", "negate");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = path(c.name);
        ASSERT_TRUE(test::ffmpeg(c.makeArgs + QStringList{source}));
        const QString output = path(QString(c.name) + ".out.mov");
        const Result r = run(source, output, negate);
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        const auto video = test::probeStreams(output, "video");
        ASSERT_EQ(video.size(), 1);
        EXPECT_EQ(QSize(video[0]["width"].toInt(), video[0]["height"].toInt()), c.size);

        QStringList want = test::videoFrameTimes(source);
        const QStringList got = test::videoFrameTimes(output);
        ASSERT_EQ(got.size(), want.size());
        // A missing start_time reads as an empty string and becomes 0, so only sources that start
        // late shift the expected times.
        const double offset = test::probe(source)["format"].toObject()["start_time"].toString().toDouble();
        for (int i = 0; i < got.size(); ++i) {
            // The checked tolerance of 0.002 s allows for rounding between time bases.
            if (want[i] == "N/A") continue; // ffprobe cannot tell the last frame of a program stream
            EXPECT_NEAR(got[i].toDouble(), want[i].toDouble() - offset, 0.002) << "frame " << i;
        }
        // Only the MPEG program stream case has sound; its audio digest must match the source's.
        if (!test::probeStreams(source, "audio").isEmpty()) {
            EXPECT_EQ(test::streamDigest(output, "0:a"), test::streamDigest(source, "0:a"));
        }
    }
}

TEST_F(MovieTest, DisplayRotationIsKept) {
    const QString plain =
        test::makeMovie(path("plain.mp4"), 64, 48, 0.5, {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const QString source = path("phone.mov");
    // The rotation is only metadata added by a stream copy; the pixels stay 64 x 48.
    ASSERT_TRUE(test::ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v", "rotate=90", source}));
    const QString output = path("upright.mov");
    const Result r = run(source, output, model("negate", "negate"));
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
    auto matrix = [](const QString& file) {
        const auto v = test::probeStreams(file, "video");
        return v.isEmpty() ? QJsonValue() : v[0]["side_data_list"];
    };
    // The source must carry side data. Otherwise two undefined values would compare equal and the
    // check below would prove nothing.
    EXPECT_FALSE(matrix(source).isUndefined());
    EXPECT_EQ(matrix(output), matrix(source));
}

TEST_F(MovieTest, TracksBesidesVideo) {
    const QString negate = model("negate", "negate");
    {
        SCOPED_TRACE("sound only: nothing to stylize, refused, nothing made");
        const QString source = path("sound.mp4");
        ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", source}));
        Announcements seen;
        const Result r = run(source, path("sound.mov"), negate);
        EXPECT_EQ(r.kind, Result::Kind::failure);
        EXPECT_TRUE(r.error.contains("no video")) << r.error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path("sound.mov")));
        // The pattern ".*.part" catches hidden partial files in the top of the temporary folder.
        EXPECT_TRUE(QDir(path("")).entryList({".*.part"}, QDir::Files | QDir::Hidden).isEmpty());
        // The refusal comes before any frame is processed, so nothing was announced.
        EXPECT_TRUE(seen.progress.empty());
    }
    {
        SCOPED_TRACE("opus, which QuickTime cannot carry: re-encoded as AAC");
        const QString source = test::makeMovie(path("opus.mp4"), 64, 48, 1,
                                               {"-f", "lavfi", "-i", "sine=duration=1", "-c:v", "libx264",
                                                "-pix_fmt", "yuv420p", "-c:a", "libopus"});
        ASSERT_FALSE(source.isEmpty());
        const Result r = run(source, path("opus.mov"), negate);
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        const auto audio = test::probeStreams(path("opus.mov"), "audio");
        ASSERT_EQ(audio.size(), 1);
        EXPECT_EQ(audio[0]["codec_name"].toString(), "aac");
        // The re-encoded sound must keep about the source's 1 s length, within 0.1 s.
        EXPECT_NEAR(audio[0]["duration"].toString().toDouble(), 1.0, 0.1);
    }
    {
        SCOPED_TRACE("two video tracks: both stylized, each keeps its frames");
        const QString source = path("two.mp4");
        ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-f",
                                  "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", "-map", "0", "-map",
                                  "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", source}));
        Announcements seen;
        const Result r = run(source, path("two.mov"), model("red", "fill #ff0000"));
        ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
        const auto video = test::probeStreams(path("two.mov"), "video");
        ASSERT_EQ(video.size(), 2);
        EXPECT_EQ(video[1]["width"].toInt(), 32);
        // 10 frames from the 10 fps track plus 5 from the 5 fps track give 15 progress values, so
        // frames of both tracks are counted.
        EXPECT_EQ(seen.progress.size(), 15u);
    }
}

TEST_F(MovieTest, AFrameTheToolDidNotStylizeFailsTheMovie) {
    const QString source =
        test::makeMovie(path("clip.mov"), 64, 48, 1, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "10");
    ASSERT_FALSE(source.isEmpty());
    // Neither "nothing" nor "fail" yields a stylized frame; both must fail at the very first
    // frame, time 0.000 s.
    for (const QByteArray behaviour : {"nothing", "fail"}) {
        SCOPED_TRACE(behaviour.constData());
        const QString output = path("out/" + behaviour + ".mov");
        QDir().mkpath(path("out"));
        const Result r = run(source, output, model(behaviour, behaviour));
        EXPECT_EQ(r.kind, Result::Kind::failure);
        EXPECT_TRUE(r.error.contains("gen did not stylize the frame at 0.000 s")) << r.error.toStdString();
        EXPECT_FALSE(QFile::exists(output));
        EXPECT_TRUE(leftovers(path("out")).isEmpty());
    }
    // Re-made under the name of an earlier result: a failure leaves that result as it was,
    // a success replaces it.
    const QString earlier = test::writeFile(path("out/again.mov"), "earlier movie");
    const QByteArray earlierBytes = digestOf(earlier);
    // A failed run under an existing name must leave those bytes as they were.
    EXPECT_EQ(run(source, earlier, model("fail", "fail")).kind, Result::Kind::failure);
    EXPECT_EQ(digestOf(earlier), earlierBytes);
    // A successful run under the same name replaces the file with a real movie that has frames.
    EXPECT_EQ(run(source, earlier, model("red", "fill #ff0000")).kind, Result::Kind::success);
    EXPECT_FALSE(test::videoFrameTimes(earlier).isEmpty());
    EXPECT_TRUE(leftovers(path("out")).isEmpty());
    // "grow" returns a picture larger than the frame; the test expects success rather than a
    // failure.
    const Result r = run(source, path("grown.mov"), model("grow", "grow"));
    EXPECT_EQ(r.kind, Result::Kind::success) << "a larger picture is clipped to the frame";
}

TEST_F(MovieTest, StopDuringAFrameCancelsAndKeepsTheEarlierMovie) {
    const QString source =
        test::makeMovie(path("clip.mov"), 64, 48, 2, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "10");
    ASSERT_FALSE(source.isEmpty());
    const QByteArray sourceBytes = digestOf(source);
    const QString marker = path("gen-is-running");
    const QString output = test::writeFile(path("out/stopped.mov"), "earlier movie");
    const QByteArray earlierBytes = digestOf(output);

    // The stop request is declared before the operation, so it is destroyed after it.
    CancelFlag jobStop; // the job's stop request, handed down; it outlives the stylizer
    MovieStylizer op(source, output, model("wait", "wait " + marker.toUtf8()), {});
    op.setStopRequest(&jobStop);
    op.start();
    // The marker file appears once the tool has started working on a frame, so the stop lands
    // during a frame. The wait gives up after 60 s.
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(marker); }, std::chrono::seconds(60)));
    jobStop.cancel();
    ASSERT_TRUE(op.waitUntilFinished(60000));
    // A stop must end in cancellation, not failure, with the earlier movie, the source and the
    // folder all as they were.
    EXPECT_EQ(op.result()->kind, Result::Kind::cancellation) << op.result()->error.toStdString();
    EXPECT_EQ(digestOf(output), earlierBytes) << "the earlier movie of that name stays";
    EXPECT_TRUE(leftovers(path("out")).isEmpty());
    EXPECT_EQ(digestOf(source), sourceBytes);
}

TEST_F(MovieTest, CancelledBeforeStartTouchesNothing) {
    const QString output = test::writeFile(path("kept.mov"), "keep me");
    // The source does not exist, yet the result must still be cancellation. Cancelling before
    // start() is therefore acted on before the source is opened.
    MovieStylizer op(path("missing.mov"), output, model("red", "fill #ff0000"), {});
    op.cancel();
    op.start();
    ASSERT_TRUE(op.waitUntilFinished(10000));
    EXPECT_EQ(op.result()->kind, Result::Kind::cancellation);
    // The digest of a freshly written "keep me" file is the reference, so the output's bytes must
    // be exactly what they were.
    EXPECT_EQ(digestOf(output), digestOf(test::writeFile(path("expected"), "keep me")));
}

TEST_F(MovieTest, BadInputsEndInAFailure) {
    const QString good = test::makeMovie(
        path("good.mp4"), 64, 48, 2, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
    ASSERT_FALSE(good.isEmpty());
    QFile g(good);
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    const QByteArray bytes = g.readAll();
    // With +faststart the movie's header sits at the front, so keeping only the last two thirds
    // leaves no header.
    test::writeFile(path("headless.mp4"), bytes.mid(bytes.size() / 3)); // no header to start from
    test::writeFile(path("empty.mp4"), "");
    test::writeFile(path("text.mov"), "just some words\n");
    // busy.mov is a folder holding another folder; replacing it must fail and leave it in place,
    // as checked after the loop.
    QDir().mkpath(path("busy.mov/inside"));
    // A playlist text with a .mov name points at a good movie, and it must still be refused.
    test::writeFile(path("playlist.mov"),
                    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2,\n" +
                        good.toUtf8() + "\n#EXT-X-ENDLIST\n");
    const QString red = model("red", "fill #ff0000");

    struct Case {
        const char* what;
        QString source, output, model;
        QStringList models;
        const char* errorPart;
    } cases[] = {
        {"zero bytes", path("empty.mp4"), path("o1.mov"), red, {}, "cannot"},
        {"text named .mov", path("text.mov"), path("o2.mov"), red, {}, "cannot"},
        {"missing file", path("none.mov"), path("o3.mov"), red, {}, "cannot"},
        {"cut-off start", path("headless.mp4"), path("o4.mov"), red, {}, "cannot"},
        {"playlist named .mov", path("playlist.mov"), path("o6.mov"), red, {}, "cannot"},
        {"output is a folder", good, path("busy.mov"), red, {}, "cannot replace"},
        {"output folder missing", good, path("no/such/folder/o.mov"), red, {}, "cannot"},
        {"all styles without styles", good, path("o5.mov"), QString(), {}, "no style models"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run(c.source, c.output, c.model, c.models);
        EXPECT_EQ(r.kind, Result::Kind::failure);
        EXPECT_FALSE(r.error.isEmpty());
        EXPECT_TRUE(r.error.contains(c.errorPart)) << r.error.toStdString();
        // Whatever the cause of the failure, no file may appear under the output name.
        EXPECT_FALSE(QFileInfo(c.output).isFile());
    }
    EXPECT_TRUE(QFileInfo(path("busy.mov/inside")).isDir());
    // Only the top of the temporary folder is searched for .part files.
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());
}

TEST_F(MovieTest, CutOffMovieIsMadeFromTheFramesThereAreAndSaidToBeDamaged) {
    // The header is whole, the samples stop part way: whatever comes out is a whole movie.
    const QString good = test::makeMovie(
        path("good.mp4"), 320, 240, 2, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
    QFile g(good);
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    const QByteArray bytes = g.readAll();
    // Keeping two thirds of a faststart file keeps the whole header but loses the later samples.
    const QString cut = test::writeFile(path("cut.mp4"), bytes.left(bytes.size() * 2 / 3));
    const QString output = path("cut.mov");
    const Result r = run(cut, output, model("negate", "negate"));
    // The frames that could be read make the movie, and the source is said to be damaged.
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
    const qsizetype made = test::videoFrameTimes(output).size();
    const qsizetype declared = test::videoFrameTimes(good).size();
    EXPECT_GT(made, 0);
    EXPECT_LT(made, declared);
    // The warning must name the frames read against the frames the header declares, with the same
    // counts measured here.
    EXPECT_EQ(
        r.warning,
        QStringLiteral("the source is damaged: only %1 of %2 frames could be read").arg(made).arg(declared));
    EXPECT_TRUE(leftovers(dir.path()).isEmpty());
    // The whole file says nothing of the kind.
    const Result whole = run(good, path("good.mov"), model("negate", "negate"));
    ASSERT_EQ(whole.kind, Result::Kind::success) << whole.error.toStdString();
    // A whole source gives no warning at all.
    EXPECT_TRUE(whole.warning.isEmpty()) << whole.warning.toStdString();
}

} // namespace

namespace {

// Skips unless both the real tool and the model maker are built.
TEST(MovieWithTheRealTool, FramesComeOutStylized) {
    const QString gen = test::buildPath("libexec/kanvo/gen");
    const QString mkmodel = test::buildPath("tests/gen-mkmodel");
    if (!QFile::exists(gen) || !QFile::exists(mkmodel)) GTEST_SKIP() << "the style tool is not built";
    QTemporaryDir dir;
    const QString model = dir.filePath("tiny.model");
    QProcess make;
    // The fixed seed 7 makes the model file, and so the stylized frames, the same on every run.
    make.start(mkmodel, {"--seed", "7", model});
    ASSERT_TRUE(make.waitForFinished(60000) && make.exitCode() == 0);
    // This test is not in the fixture, so it points the bundle at the build folder itself. The
    // root is reset before the result is checked, so a failed check does not leave it set.
    Bundle::setRoot(test::buildPath(""));
    const QString source = test::makeMovie(dir.filePath("clip.mp4"), 64, 48, 1,
                                           {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "10");
    const QString output = dir.filePath("clip - tiny.mov");

    MovieStylizer op(source, output, model, {model});
    op.start();
    ASSERT_TRUE(op.waitUntilFinished(300000));
    Bundle::setRoot({});
    ASSERT_EQ(op.result()->kind, Result::Kind::success) << op.result()->error.toStdString();
    EXPECT_EQ(test::videoFrameTimes(output), test::videoFrameTimes(source));
    const QImage before = test::frameAt(source, 0.5), after = test::frameAt(output, 0.5);
    ASSERT_EQ(before.size(), after.size());
    qint64 difference = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) {
            const QColor a = before.pixelColor(x, y), b = after.pixelColor(x, y);
            difference +=
                std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        }
    // The sum is divided by width x height x 3 to give the mean change per channel on a 0–255
    // scale. It must exceed 10, so the tool really altered the picture.
    EXPECT_GT(difference / (before.width() * before.height() * 3), 10) << "mean difference per channel";
}

} // namespace

// A stretch from a chosen time: its frames and sound, timed from its start, with progress
// measured against it; a start beyond the movie's end is said so.
TEST_F(MovieTest, AStretchFromAChosenTimeIsTimedFromItsStart) {
    // -shortest ends the file with its 3 s video, so the movie is exactly 3.0 s long for the error
    // checked below.
    const QString source = test::makeMovie(path("clip.mp4"), 64, 48, 3,
                                           {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v",
                                            "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                                           "10");
    ASSERT_FALSE(source.isEmpty());
    Announcements seen;
    MovieStylizerOptions stretch;
    // The stretch runs from 1 s for 1.5 s, which at 10 fps is 15 frames timed from 0.0 to 1.4.
    stretch.fromSeconds = 1;
    stretch.seconds = 1.5;
    QDir().mkpath(path("out"));
    const QString output = path("out/stretch.mov");
    const Result r = run(source, output, model("red", "fill #ff0000"), {}, stretch);
    ASSERT_EQ(r.kind, Result::Kind::success) << r.error.toStdString();
    EXPECT_TRUE(r.warning.isEmpty()) << r.warning.toStdString();
    const QStringList times = test::videoFrameTimes(output);
    ASSERT_EQ(times.size(), 15);
    EXPECT_DOUBLE_EQ(times.first().toDouble(), 0.0);
    EXPECT_NEAR(times.last().toDouble(), 1.4, 1e-6);
    const auto sound = test::probeStreams(output, "audio");
    ASSERT_EQ(sound.size(), 1);
    EXPECT_NEAR(sound[0]["duration"].toString().toDouble(), 1.5, 0.05);
    ASSERT_EQ(seen.progress.size(), 15u);
    // Progress is measured against the stretch. Measured against the whole movie, the last frame
    // at 2.5 s would give about 0.83, not 1.0.
    EXPECT_NEAR(seen.progress.back(), 1.0, 0.01);

    // A start at 5 s lies beyond the 3 s movie; the run must fail, name the length, and make no
    // file.
    stretch.fromSeconds = 5;
    const Result past = run(source, path("out/past.mov"), model("red", "fill #ff0000"), {}, stretch);
    EXPECT_EQ(past.kind, Result::Kind::failure);
    EXPECT_TRUE(past.error.contains("only 3.0 s long")) << past.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("out/past.mov")));
}
