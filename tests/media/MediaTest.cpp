// SPDX-License-Identifier: GPL-3.0-or-later
#include "AssetReader.h"
#include "AssetWriter.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>

using namespace kanvo;

namespace {

const QVariantMap kARGB{{kCVPixelBufferPixelFormatTypeKey, 32u},
                        {kCVPixelBufferIOSurfacePropertiesKey, QVariantMap{}}};

std::shared_ptr<Asset> loaded(const QString& path) {
    auto asset = Asset::assetWithURL(path);
    asset->loadValuesSynchronously();
    return asset;
}

const AssetTrack* trackOf(const std::vector<AssetTrack>& tracks, const QString& type) {
    for (const AssetTrack& t : tracks)
        if (t.mediaType == type) return &t;
    return nullptr;
}

class MediaTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(MediaTest, VideoOutputsDecodeToAlphaRedGreenBlueAndTracksStartAtZero) {
    // An MPEG program stream starts at about half a second; its tracks come out from zero.
    const QString movie = path("late.mpg");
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
            const uint8_t* p = b.row(24) + 4 * 32;
            EXPECT_EQ(p[0], 255);
            EXPECT_GT(p[1], 230);
            EXPECT_LT(p[2], 30);
            EXPECT_LT(p[3], 30);
            EXPECT_TRUE(s->formatDescription()->decoded);
        }
        videoTimes.push_back(s->presentationTimeStamp().seconds());
    }
    EXPECT_EQ(reader->status(), AssetReader::Status::reading);
    int packets = 0;
    double firstAudio = -1;
    while (SampleBufferPtr s = audio->copyNextSampleBuffer()) {
        ASSERT_TRUE(s->packet());
        if (packets++ == 0) firstAudio = s->presentationTimeStamp().seconds();
    }
    EXPECT_EQ(reader->status(), AssetReader::Status::completed);
    ASSERT_EQ(videoTimes.size(), 25u);
    EXPECT_NEAR(videoTimes.front(), 0.011, 0.002);
    EXPECT_NEAR(videoTimes[1] - videoTimes[0], 0.04, 0.001);
    EXPECT_NEAR(firstAudio, 0.0, 1e-6);
    // Every stored packet, none lost to the routing.
    EXPECT_EQ(packets, test::packetCount(movie, "a:0"));
}

TEST_F(MediaTest, WriterPacesInputsAndMovesTheMovieIntoPlaceOnlyWhenDone) {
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
    EXPECT_FALSE(QFile::exists(output));

    // Before the video has anything, the sound may start but not run on.
    ASSERT_TRUE(audioIn->isReadyForMoreMediaData());
    SampleBufferPtr sound = audioOut->copyNextSampleBuffer();
    ASSERT_TRUE(audioIn->appendSampleBuffer(*sound));
    EXPECT_FALSE(audioIn->isReadyForMoreMediaData());

    // With the first frame in, the sound runs up to about a second ahead of it.
    ASSERT_TRUE(videoIn->appendSampleBuffer(*frame));
    double soundTime = 0;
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
    while (SampleBufferPtr s = audioOut->copyNextSampleBuffer())
        ASSERT_TRUE(audioIn->appendSampleBuffer(*s));
    audioIn->markAsFinished();

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    writer->finishWritingWithCompletionHandler([&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    EXPECT_EQ(writer->status(), AssetWriter::Status::completed) << writer->error().toStdString();
    EXPECT_EQ(test::videoFrameTimes(output).size(), 1);
    EXPECT_EQ(test::streamDigest(output, "0:a"), test::streamDigest(movie, "0:a"));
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
    EXPECT_TRUE(QDir(path("out")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

} // namespace
