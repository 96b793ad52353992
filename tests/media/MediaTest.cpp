// SPDX-License-Identifier: GPL-3.0-or-later
#include "AssetReader.h"
#include "AssetWriter.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <malloc.h>
#include <sched.h>

using namespace kanvo;

namespace {

// These reader settings ask for 32-bit pixel buffers. The first test reads their bytes in order as
// alpha, red, green and blue.
const QVariantMap kARGB{{kCVPixelBufferPixelFormatTypeKey, 32u},
                        {kCVPixelBufferIOSurfacePropertiesKey, QVariantMap{}}};

// Loads the asset's values before returning, so tests can ask for tracks and duration at once.
std::shared_ptr<Asset> loaded(const QString& path) {
    auto asset = Asset::assetWithURL(path);
    asset->loadValuesSynchronously();
    return asset;
}

// Returns the first track of the given media type, or nullptr. The pointer points into `tracks`
// and is valid only while that vector lives.
const AssetTrack* trackOf(const std::vector<AssetTrack>& tracks, const QString& type) {
    for (const AssetTrack& t : tracks)
        if (t.mediaType == type) return &t;
    return nullptr;
}

// Each test gets a fresh temporary directory, removed with the fixture; path() names files inside
// it.
class MediaTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(MediaTest, VideoOutputsDecodeToAlphaRedGreenBlueAndTracksStartAtZero) {
    // An MPEG program stream starts at about half a second; its tracks come out from zero.
    const QString movie = path("late.mpg");
    // One second of red 64x48 video at 25 frames a second, with a sine tone, as MPEG-1 video and
    // MP2 audio in an .mpg program stream.
    ASSERT_TRUE(
        test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-c:v", "mpeg1video", "-q:v", "2", "-c:a", "mp2", movie}));
    auto asset = loaded(movie);
    ASSERT_EQ(asset->statusOfValueForKey("tracks"), Asset::KeyValueStatus::loaded);
    EXPECT_NEAR(asset->duration().seconds(), 1.0, 0.05);
    const auto tracks = asset->tracks();
    QString error;
    auto reader = AssetReader::assetReaderWithAsset(asset, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    auto video =
        AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(*trackOf(tracks, AVMediaTypeVideo), kARGB);
    // Audio has no output settings, and the loop below gets packets rather than images from it.
    auto audio = AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(*trackOf(tracks, AVMediaTypeAudio),
                                                                         std::nullopt);
    reader->addOutput(video);
    reader->addOutput(audio);
    ASSERT_TRUE(reader->startReading()) << reader->error().toStdString();

    // All video first: the audio packets read on the way wait in the audio output's queue.
    std::vector<double> videoTimes;
    while (SampleBufferPtr s = video->copyNextSampleBuffer()) {
        ASSERT_TRUE(s->imageBuffer());
        if (videoTimes.empty()) {
            const PixelBuffer& b = *s->imageBuffer();
            EXPECT_EQ(b.width(), 64);
            // Row 24 at byte 4 * 32 is the centre pixel of the 64x48 frame. Red expects alpha 255,
            // red above 230, and green and blue below 30, which leaves room for the lossy MPEG-1
            // round trip.
            const uint8_t* p = b.row(24) + 4 * 32;
            EXPECT_EQ(p[0], 255);
            EXPECT_GT(p[1], 230);
            EXPECT_LT(p[2], 30);
            EXPECT_LT(p[3], 30);
            EXPECT_TRUE(s->formatDescription()->decoded);
        }
        videoTimes.push_back(s->presentationTimeStamp().seconds());
    }
    // The reader is still reading because the audio remains queued; it completes only once the
    // audio output is drained below.
    EXPECT_EQ(reader->status(), AssetReader::Status::reading);
    int packets = 0;
    double firstAudio = -1;
    while (SampleBufferPtr s = audio->copyNextSampleBuffer()) {
        ASSERT_TRUE(s->packet());
        if (packets++ == 0) firstAudio = s->presentationTimeStamp().seconds();
    }
    EXPECT_EQ(reader->status(), AssetReader::Status::completed);
    ASSERT_EQ(videoTimes.size(), 25u);
    // After the tracks are moved to zero, the first audio packet sits at exactly 0. The first
    // frame keeps its gap of about 11 ms after it, and frames then come 1/25 s = 0.04 s apart.
    EXPECT_NEAR(videoTimes.front(), 0.011, 0.002);
    EXPECT_NEAR(videoTimes[1] - videoTimes[0], 0.04, 0.001);
    EXPECT_NEAR(firstAudio, 0.0, 1e-6);
    // Every stored packet, none lost to the routing.
    EXPECT_EQ(packets, test::packetCount(movie, "a:0"));
}

// Finishes the writer and waits for its completion handler; false when it does not come
// within `limit`.
bool finishWithin(AssetWriter& writer, std::chrono::seconds limit) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The handler sets `done` under the lock before notifying. The predicate given to wait_for
    // then catches a handler that ran before the wait began, and it also covers spurious wakeups.
    writer.finishWritingWithCompletionHandler([&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return done; });
}

TEST_F(MediaTest, WriterPacesInputsAndMovesTheMovieIntoPlaceOnlyWhenDone) {
    // A 4-second 64x48 H.264 video with an AAC sine tone, in MP4.
    const QString movie =
        test::makeMovie(path("clip.mp4"), 64, 48, 4,
                        {"-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-c:a", "aac"});
    ASSERT_FALSE(movie.isEmpty());
    auto asset = loaded(movie);
    const auto tracks = asset->tracks();
    QString error;
    auto reader = AssetReader::assetReaderWithAsset(asset, &error);
    auto videoOut =
        AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(*trackOf(tracks, AVMediaTypeVideo), kARGB);
    auto audioOut = AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(
        *trackOf(tracks, AVMediaTypeAudio), std::nullopt);
    reader->addOutput(videoOut);
    reader->addOutput(audioOut);
    ASSERT_TRUE(reader->startReading());
    // The first frame is read before the writer is made, because its format description sets up
    // the writer's video input.
    SampleBufferPtr frame = videoOut->copyNextSampleBuffer();
    ASSERT_TRUE(frame);

    const QString output = path("out/new.mov");
    QDir().mkpath(path("out"));
    auto writer = AssetWriter::assetWriterWithURL(output, AVFileTypeQuickTimeMovie, &error);
    ASSERT_TRUE(writer) << error.toStdString();
    auto videoIn = AssetWriterInput::assetWriterInputWithMediaType(
        AVMediaTypeVideo, QVariantMap{{AVVideoCodecKey, AVVideoCodecH264}}, frame->formatDescription());
    auto audioIn = AssetWriterInput::assetWriterInputWithMediaType(
        AVMediaTypeAudio, std::nullopt, trackOf(tracks, AVMediaTypeAudio)->formatDescriptions[0]);
    writer->addInput(videoIn);
    writer->addInput(audioIn);
    ASSERT_TRUE(writer->startWriting()) << writer->error().toStdString();
    // While writing, nothing exists under the final name. The check at the end shows that only
    // "new.mov" is left in the directory once writing is done.
    EXPECT_FALSE(QFile::exists(output));

    // Before the video has anything, the sound may start but not run on.
    ASSERT_TRUE(audioIn->isReadyForMoreMediaData());
    SampleBufferPtr sound = audioOut->copyNextSampleBuffer();
    ASSERT_TRUE(audioIn->appendSampleBuffer(*sound));
    EXPECT_FALSE(audioIn->isReadyForMoreMediaData());

    // With the first frame in, the sound runs up to about a second ahead of it.
    ASSERT_TRUE(videoIn->appendSampleBuffer(*frame));
    double soundTime = 0;
    // Audio is appended until pacing stops it. `soundTime` ends as the last accepted presentation
    // time, which must fall within 0.1 s of the pacing window, since the one frame in sits at
    // about zero.
    while (audioIn->isReadyForMoreMediaData()) {
        sound = audioOut->copyNextSampleBuffer();
        ASSERT_TRUE(sound);
        ASSERT_TRUE(audioIn->appendSampleBuffer(*sound));
        soundTime = sound->presentationTimeStamp().seconds();
    }
    EXPECT_GT(soundTime, AssetWriter::kPacingWindow - 0.1);
    EXPECT_LE(soundTime, AssetWriter::kPacingWindow + 0.1);
    EXPECT_TRUE(videoIn->isReadyForMoreMediaData()); // the slowest input is always ready

    // Once the video is done, nothing holds the sound back.
    videoIn->markAsFinished();
    EXPECT_FALSE(videoIn->isReadyForMoreMediaData());
    EXPECT_TRUE(audioIn->isReadyForMoreMediaData());
    // The rest of the audio is drained: copyNextSampleBuffer gives null at the end of the track.
    while (SampleBufferPtr s = audioOut->copyNextSampleBuffer())
        ASSERT_TRUE(audioIn->appendSampleBuffer(*s));
    audioIn->markAsFinished();

    ASSERT_TRUE(finishWithin(*writer, std::chrono::seconds(30)));
    EXPECT_EQ(writer->status(), AssetWriter::Status::completed) << writer->error().toStdString();
    EXPECT_EQ(test::videoFrameTimes(output).size(), 1);
    EXPECT_EQ(test::streamDigest(output, "0:a"), test::streamDigest(movie, "0:a"));
    // Hidden files are listed too, so a leftover temporary file would make this fail.
    EXPECT_EQ(QDir(path("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"new.mov"});
}

TEST_F(MediaTest, CancelledWriterLeavesNothing) {
    const QString movie = test::makeMovie(path("clip.mp4"), 64, 48, 1, {"-c:v", "libx264"});
    auto asset = loaded(movie);
    QString error;
    auto writer = AssetWriter::assetWriterWithURL(path("out/x.mov"), AVFileTypeQuickTimeMovie, &error);
    QDir().mkpath(path("out"));
    auto input = AssetWriterInput::assetWriterInputWithMediaType(AVMediaTypeVideo, std::nullopt,
                                                                 asset->tracks()[0].formatDescriptions[0]);
    writer->addInput(input);
    ASSERT_TRUE(writer->startWriting()) << writer->error().toStdString();
    EXPECT_EQ(QDir(path("out")).entryList(QDir::Files | QDir::Hidden).size(), 1); // the file being written
    writer->cancelWriting();
    EXPECT_EQ(writer->status(), AssetWriter::Status::cancelled);
    EXPECT_TRUE(input->isReadyForMoreMediaData()); // so a waiting pump runs into the refusal and ends
    // Cancelling removes the partly written file.
    EXPECT_TRUE(QDir(path("out")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// Decodes the video of `movie` and encodes its frames again into `output` as H.264; the
// digest of the new video stream, or empty on failure.
QString reencode(const QString& movie, const QString& output) {
    auto asset = loaded(movie);
    const auto tracks = asset->tracks();
    QString error;
    auto reader = AssetReader::assetReaderWithAsset(asset, &error);
    auto out =
        AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(*trackOf(tracks, AVMediaTypeVideo), kARGB);
    reader->addOutput(out);
    if (!reader->startReading()) return {};
    SampleBufferPtr frame = out->copyNextSampleBuffer();
    if (!frame) return {};
    auto writer = AssetWriter::assetWriterWithURL(output, AVFileTypeQuickTimeMovie, &error);
    if (!writer) return {};
    auto in = AssetWriterInput::assetWriterInputWithMediaType(
        AVMediaTypeVideo, QVariantMap{{AVVideoCodecKey, AVVideoCodecH264}}, frame->formatDescription());
    writer->addInput(in);
    if (!writer->startWriting()) return {};
    // The loop starts with the frame already read for the input's format. Any refused append gives
    // an empty result.
    for (; frame; frame = out->copyNextSampleBuffer())
        if (!in->appendSampleBuffer(*frame)) return {};
    in->markAsFinished();
    if (!finishWithin(*writer, std::chrono::seconds(120))) return {};
    if (writer->status() != AssetWriter::Status::completed) return {};
    return test::streamDigest(output, "0:v");
}

TEST_F(MediaTest, EncodedVideoDependsOnlyOnItsFrames) {
    // Strong noise gives the encoder's decisions (modes, motion, rate) plenty to differ on.
    const QString movie = test::makeMovie(
        path("noisy.mov"), 480, 272, 2, {"-vf", "noise=alls=40:allf=t", "-c:v", "libx264", "-qp", "0"}, "10");
    ASSERT_FALSE(movie.isEmpty());
    const QString reference = reencode(movie, path("reference.mov"));
    ASSERT_FALSE(reference.isEmpty());

    // The process's full CPU set is saved here so it can be restored after each case.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const struct {
        const char* what;
        int fill;     // fresh allocations are filled with this byte (0: left as they come)
        bool oneCore; // the encoder sees a single processor
    } cases[] = {{"again", 0, false},
                 {"fresh memory filled with 0x55", 0x55, false},
                 {"fresh memory filled with 0xaa", 0xaa, false},
                 {"on one core", 0, true}};
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // On a single processor the one-core case would be the same as "again", so it is skipped
        // with a note.
        if (c.oneCore && CPU_COUNT(&all) < 2) {
            std::printf("[  NOTE    ] one processor only: the case \"%s\" says nothing here\n", c.what);
            continue;
        }
        if (c.oneCore) {
            cpu_set_t one;
            CPU_ZERO(&one);
            // Pins the process to the lowest-numbered CPU it is allowed to use.
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        }
        // glibc's M_PERTURB fills new allocations with bytes made from this value (calloc
        // excepted) and fills freed memory with it. An encoder that read uninitialised memory
        // would then give different output for 0x55 and for 0xaa. Setting it to 0 after each case
        // turns it off again.
        mallopt(M_PERTURB, c.fill);
        // Each case writes its own file, named again0.mov, again1.mov and so on. `run` counts only
        // the cases that actually ran.
        const QString digest = reencode(movie, path(QStringLiteral("again%1.mov").arg(run++)));
        mallopt(M_PERTURB, 0);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        // Comparing as std::string lets gtest print both digests when they differ.
        EXPECT_EQ(digest.toStdString(), reference.toStdString());
    }
}

} // namespace
