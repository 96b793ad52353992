// SPDX-License-Identifier: GPL-3.0-or-later
#include "Thumbnail.h"
#include "FFmpeg.h"
#include "MediaFixtures.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kanvo;

namespace {

// Each test gets a fresh temporary directory that is removed with the fixture, and path() names a
// file inside it, so the files made by one test never reach another.
class ThumbnailTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(ThumbnailTest, FirstFrameAtItsOwnSizeWithItsColours) {
    // Two seconds: red, then green. The thumbnail is the first (red) frame.
    const QString movie = path("red.mp4");
    // Two lavfi colour sources run one second each at 10 frames per second and are concatenated,
    // giving 20 frames of which the first 10 are red; a thumbnail taken from any later frame would
    // come out green.
    ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48:rate=10:duration=1", "-f", "lavfi",
                              "-i", "color=c=lime:size=64x48:rate=10:duration=1", "-filter_complex",
                              "[0][1]concat=n=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", movie}));
    // With the default size limit, a 64x48 movie is expected back unscaled.
    const auto image = movieThumbnail(movie);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->size(), QSize(64, 48));
    EXPECT_EQ(image->format(), QImage::Format_RGB32);
    // The centre pixel is checked against thresholds instead of exact values, because H.264 with
    // yuv420p shifts colours slightly.
    const QColor c = image->pixelColor(32, 24);
    EXPECT_GT(c.red(), 200);
    EXPECT_LT(c.green(), 60);
    EXPECT_LT(c.blue(), 60);
}

TEST_F(ThumbnailTest, ScaledDownOnlyWhenASideExceedsTheLimit) {
    const QString movie =
        test::makeMovie(path("m.mov"), 320, 240, 0.2, {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(movie.isEmpty());
    // With limit 100, the larger side 320 becomes 100 and the other side becomes 240 * 100 / 320 =
    // 75, so the aspect ratio is kept. Limit 320 equals the side rather than exceeding it, so
    // nothing is scaled, and the default limit is also expected to leave 320x240 unchanged.
    EXPECT_EQ(movieThumbnail(movie, 100)->size(), QSize(100, 75));
    EXPECT_EQ(movieThumbnail(movie, 320)->size(), QSize(320, 240));
    EXPECT_EQ(movieThumbnail(movie)->size(), QSize(320, 240));
}

TEST_F(ThumbnailTest, DisplayRotationTurnsThePictureUpright) {
    // The tool sets the display matrix from "rotate" when it copies the stream.
    // Left half red, right half blue. The ffmpeg tool, turning this movie for display,
    // shows it upright with blue on top; so must the thumbnail.
    const QString plain = path("plain.mp4");
    // drawbox fills the left 32 columns of the 64x48 blue picture with red.
    ASSERT_TRUE(
        test::ffmpeg({"-f", "lavfi", "-i",
                      "color=c=blue:size=64x48:rate=10:duration=0.2,drawbox=x=0:y=0:w=32:h=48:c=red:t=fill",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", plain}));
    const QString movie = path("turned.mov");
    // The stream is copied, not re-encoded, so the pixels stay as they were and only the rotation
    // metadata is added.
    ASSERT_TRUE(test::ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v", "rotate=90", movie}));
    const auto image = movieThumbnail(movie);
    ASSERT_TRUE(image.has_value());
    // A 90 degree display rotation swaps the sides to 48x64. The sample at (24, 8) lies in the top
    // band and (24, 56) in the bottom band, so the blue half must end up on top and the red half
    // below.
    EXPECT_EQ(image->size(), QSize(48, 64));
    EXPECT_GT(image->pixelColor(24, 8).blue(), 200);
    EXPECT_GT(image->pixelColor(24, 56).red(), 200);
}

TEST_F(ThumbnailTest, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
    const QString fifo = path("fifo.mov");
    // A fifo given a movie extension: opening it for reading would wait for a writer, which is the
    // hang this test guards against.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDir().mkpath(path("folder.mp4"));
    for (const QString& p : {fifo, path("folder.mp4")}) {
        // The promise is shared with the detached thread, so a reader that stays blocked past the
        // loop iteration still has a live promise to fill.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        std::thread([p, done] {
            QString error;
            // Both movieThumbnail and ff::openInput must refuse the path, and either one
            // succeeding counts as opened.
            const bool opened = movieThumbnail(p).has_value() || ff::openInput(p, &error) != nullptr;
            done->set_value(opened);
        }).detach();
        const bool finished = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!finished) {
            // Let the blocked reader go before failing.
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        ASSERT_TRUE(finished) << p.toStdString() << " blocked the reader";
        // get() is reached only once the future is ready, so it does not wait here.
        EXPECT_FALSE(result.get()) << p.toStdString();
    }
}

TEST_F(ThumbnailTest, NoneWithoutAVideoFrame) {
    const QString audio = path("audio.m4a");
    // The file holds a sine tone encoded as AAC and has no video stream at all.
    ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac", audio}));
    test::writeFile(path("text.mov"), "this is not a movie\n");
    test::writeFile(path("empty.mp4"), "");
    const QString full = test::makeMovie(path("full.mp4"), 64, 48, 1, {"-c:v", "libx264"});
    QFile f(full);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Only the first 600 bytes of a valid movie are kept, so the file is cut short.
    test::writeFile(path("truncated.mp4"), f.read(600));

    // A playlist named like a movie must not pull in the movie it lists.
    test::writeFile(path("playlist.mov"),
                    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1,\n" +
                        full.toUtf8() + "\n#EXT-X-ENDLIST\n");

    // missing.mov is never written, so the list also covers a path that does not exist.
    for (const QString name :
         {"audio.m4a", "text.mov", "empty.mp4", "missing.mov", "truncated.mp4", "playlist.mov"})
        EXPECT_FALSE(movieThumbnail(path(name)).has_value()) << name.toStdString();
}

} // namespace
