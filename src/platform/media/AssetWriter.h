// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Writes a QuickTime movie. Video inputs with compression settings encode 32-bit ARGB
// frames as H.264 at the size of their source format hint; inputs without settings copy
// stored samples with their codec parameters, changing nothing but the time stamps'
// units. Audio in a codec QuickTime movies cannot carry is re-encoded as AAC instead (a
// console line says so).
//
// Inputs are paced: an input is ready for more data while it is at most about one second
// of media ahead of the slowest input that has not finished, so the reader's queues and the
// muxer's interleaving stay small however long the movie. Blocks registered with
// requestMediaDataWhenReadyOnQueue run on their queue whenever their input is ready.
//
// The movie is written under a temporary name beside the output path and renamed into
// place when writing finishes; a cancelled or failed movie leaves nothing behind.

#include "MediaTime.h"
#include "SampleBuffer.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kanvo {

namespace ff {
class H264Encoder;
class AudioTranscoder;
} // namespace ff

class SerialQueue;

inline const QString AVFileTypeQuickTimeMovie = QStringLiteral("com.apple.quicktime-movie");
inline const QString AVVideoCodecKey = QStringLiteral("AVVideoCodecKey");
inline const QString AVVideoCodecH264 = QStringLiteral("avc1");
// H.264's constant quality (x264's CRF, 0 to 51, lower is better); absent: the encoder's default.
inline const QString AVVideoH264ConstantQualityKey = QStringLiteral("AVVideoH264ConstantQualityKey");

class AssetWriter;

// A packet of a video input's encoder as it came out, its times in the encoder's unit.
struct EncodedPacket {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::int64_t duration = 0;
    int flags = 0;
    QByteArray data;
};

class AssetWriterInput {
public:
    // outputSettings: for video, {AVVideoCodecKey: AVVideoCodecH264}, optionally with
    // AVVideoH264ConstantQualityKey (otherwise the encoder's defaults stand); std::nullopt
    // copies samples in their stored form.
    static std::shared_ptr<AssetWriterInput>
    assetWriterInputWithMediaType(const QString& mediaType, std::optional<QVariantMap> outputSettings,
                                  FormatDescriptionRef sourceFormatHint);
    ~AssetWriterInput();

    const QString& mediaType() const { return mediaType_; }
    const std::optional<QVariantMap>& outputSettings() const { return settings_; }
    const FormatDescriptionRef& sourceFormatHint() const { return hint_; }
    QString description() const;

    bool isReadyForMoreMediaData() const;
    // Runs block on queue now and whenever the input becomes ready again, until the input is
    // marked finished. The queue must outlive the input's pumping.
    void requestMediaDataWhenReadyOnQueue(SerialQueue* queue, std::function<void()> block);
    // False when the sample is refused (writer not writing, or the sample cannot be written).
    bool appendSampleBuffer(const SampleBuffer& sample);
    void markAsFinished();

    // Encoding in runs (video inputs with settings). Each packet the encoder gives is shown to
    // the observer first, in encoderTimeBase(); false from it fails the append.
    void setEncodedPacketObserver(std::function<bool(const EncodedPacket&)> observer);
    AVRational encoderTimeBase() const;
    // The stream headers every run of the encoder gives (empty before startWriting).
    QByteArray encoderHeaders() const;
    // Ends the current run (its last packets are written and observed) and starts another
    // with a fresh encoder: the next frame is a key frame that needs nothing before it.
    bool restartEncoding(QString* error);
    // Writes packets an earlier run of the same encoder gave, times in `timeBase`, as if they
    // had been encoded now.
    bool appendEncodedPackets(const std::vector<EncodedPacket>& packets, AVRational timeBase);

private:
    friend class AssetWriter;
    AssetWriterInput(QString mediaType, std::optional<QVariantMap> settings, FormatDescriptionRef hint);
    // Makes the stream (and its encoder) before the header: H.264 for inputs with settings,
    // a copy for what QuickTime carries, AAC for other audio.
    bool prepare(AVFormatContext* out, QString* error);
    bool prepareEncoder(AVFormatContext* out, QString* error);
    bool prepareCopy(AVFormatContext* out, QString* error);
    bool prepareTranscoder(AVFormatContext* out, QString* error);
    bool appendStored(AssetWriter& w, const SampleBuffer& sample, const AVPacket& stored);
    bool flush(AssetWriter& w);
    // Writes a packet of the encoder's stream, its decoding times rising from run to run.
    bool writeEncoded(AssetWriter& w, AVPacket* packet);

    const QString mediaType_;
    const std::optional<QVariantMap> settings_;
    const FormatDescriptionRef hint_;
    std::weak_ptr<AssetWriter> writer_;

    // Pacing and scheduling, guarded by the writer's state lock.
    double lastTime_ = 0;
    bool hasTime_ = false;
    bool finished_ = false;
    bool scheduled_ = false;
    SerialQueue* queue_ = nullptr;
    std::function<void()> block_;

    // Encoding, used by the appending thread (and by the writer once the input has finished).
    AVStream* stream_ = nullptr;
    std::unique_ptr<ff::H264Encoder> video_;
    std::unique_ptr<ff::AudioTranscoder> audio_;
    int quality_ = -1;
    std::int64_t lastDts_ = AV_NOPTS_VALUE; // of the encoder's stream, in its time base
    std::function<bool(const EncodedPacket&)> observer_;
};

class AssetWriter : public std::enable_shared_from_this<AssetWriter> {
public:
    enum class Status { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

    static std::shared_ptr<AssetWriter> assetWriterWithURL(const QString& outputPath, const QString& fileType,
                                                           QString* error);
    ~AssetWriter();

    const QString& outputPath() const { return path_; }
    QStringList availableMediaTypes() const;
    bool canAddInput(const std::shared_ptr<AssetWriterInput>& input) const;
    void addInput(std::shared_ptr<AssetWriterInput> input);
    const std::vector<std::shared_ptr<AssetWriterInput>>& inputs() const { return inputs_; }

    bool startWriting();
    void startSessionAtSourceTime(MediaTime time);
    // Flushes the encoders, completes the file and moves it into place, then runs the handler
    // on a background thread.
    void finishWritingWithCompletionHandler(std::function<void()> handler);
    void cancelWriting();
    Status status() const;
    QString error() const;

    // How far (seconds of media) an input may run ahead of the slowest unfinished input.
    static constexpr double kPacingWindow = 1.0;

private:
    friend class AssetWriterInput;
    AssetWriter(QString path);

    bool isReadyLocked(const AssetWriterInput& input) const;
    void scheduleLocked(const std::shared_ptr<AssetWriterInput>& input);
    void wakeReadyLocked();
    void advance(AssetWriterInput& input, double seconds);
    void finishInput(AssetWriterInput& input);
    // Writes one packet (stream index and time stamps set); false fails the writer.
    bool writePacket(AVPacket* packet);
    void failWith(const QString& why);
    bool removeTemporaryFile(); // false when the file could not be removed

    const QString path_;
    QString temporaryPath_;
    std::vector<std::shared_ptr<AssetWriterInput>> inputs_;

    mutable std::mutex stateMutex_; // status, error, pacing, scheduling
    Status status_ = Status::unknown;
    QString error_;

    std::mutex muxMutex_; // the output file
    ff::OutputContext out_;
};

} // namespace kanvo
