// SPDX-License-Identifier: GPL-3.0-or-later
#include "AssetReader.h"

#include "Scaler.h"

namespace kanvo {

namespace {
// The number of consecutive decode errors allowed before the track is ended; each good frame
// resets the count.
constexpr int kMaxDecodeFailures = 1000;
}

// Each decoding output gets one Decoder, made in startReading.
struct AssetReaderTrackOutput::Decoder {
    ff::CodecContext codec;
    ff::Frame frame = ff::makeFrame();
    ff::Scaler scaler;
    bool flushed = false;
    int failures = 0;
    std::int64_t nextPts = 0; // guess for frames without a time stamp
    AVRational frameRate{0, 1};
    FormatDescriptionRef decodedFormat;
};

// ---- AssetReaderTrackOutput ----

AssetReaderTrackOutput::AssetReaderTrackOutput(AssetTrack track, std::optional<QVariantMap> settings)
    : track_(std::move(track)), settings_(std::move(settings)) {}

AssetReaderTrackOutput::~AssetReaderTrackOutput() = default;

// Shared ownership lets the reader keep the output while the output refers back to the reader only
// weakly.
std::shared_ptr<AssetReaderTrackOutput>
AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(const AssetTrack& track,
                                                        std::optional<QVariantMap> outputSettings) {
    return std::shared_ptr<AssetReaderTrackOutput>(
        new AssetReaderTrackOutput(track, std::move(outputSettings)));
}

QString AssetReaderTrackOutput::description() const {
    return QStringLiteral("<AssetReaderTrackOutput: %1, %2>")
        .arg(track_.description(),
             decodes() ? QStringLiteral("32ARGB frames") : QStringLiteral("stored samples"));
}

SampleBufferPtr AssetReaderTrackOutput::copyNextSampleBuffer() {
    // Once the reader is gone, every call gives null.
    std::shared_ptr<AssetReader> reader = reader_.lock();
    if (!reader) return nullptr;
    if (decodes()) return nextDecodedFrame(*reader);

    ff::Packet packet = reader->nextPacket(*this);
    if (!packet) {
        reader->outputEnded(*this);
        return nullptr;
    }
    // Stored samples are rescaled to the movie start. For example, a pts of 135090 with offset
    // 135000 at 1/90000 gives 1 ms.
    auto sample = std::make_unique<SampleBuffer>(track_.trackID, format_);
    auto time = [&](std::int64_t v) {
        return v == AV_NOPTS_VALUE ? MediaTime::invalid()
                                   : MediaTime::make(v - startOffset_, timeBase_.num, timeBase_.den);
    };
    sample->setTiming(time(packet->pts), time(packet->dts),
                      packet->duration > 0 ? MediaTime::make(packet->duration, timeBase_.num, timeBase_.den)
                                           : MediaTime::invalid());
    sample->setPacket(std::move(packet));
    return sample;
}

// avcodec_receive_frame drives the loop: EAGAIN feeds the next packet of this track. When the
// packets run out, a null packet is sent to drain the decoder, and an EAGAIN after that ends the
// track.
SampleBufferPtr AssetReaderTrackOutput::nextDecodedFrame(AssetReader& reader) {
    Decoder& d = *decoder_;
    AVFrame* frame = d.frame.get();
    for (;;) {
        const int err = avcodec_receive_frame(d.codec.get(), frame);
        if (err == AVERROR(EAGAIN)) {
            if (d.flushed) {
                reader.outputEnded(*this);
                return nullptr;
            }
            ff::Packet packet = reader.nextPacket(*this);
            if (!packet) {
                // The reader is cancelled, failed or completed, so the track is not marked as
                // ended.
                if (reader.status() != AssetReader::Status::reading) return nullptr; // stopped
                avcodec_send_packet(d.codec.get(), nullptr);
                d.flushed = true;
                continue;
            }
            // A packet the decoder refuses (damaged data) is skipped; so are the frames it
            // would have given.
            avcodec_send_packet(d.codec.get(), packet.get());
            continue;
        }
        if (err < 0) {
            // A damaged frame: go on with the next (a decoder that only fails ends the track).
            if (err != AVERROR_EOF && ++d.failures < kMaxDecodeFailures) continue;
            reader.outputEnded(*this);
            return nullptr;
        }
        d.failures = 0;

        // One frame in hand: convert it to 32-bit ARGB at its own size.
        struct Unref {
            AVFrame* f;
            ~Unref() { av_frame_unref(f); }
        } unref{frame};
        // A frame that has no size, cannot be scaled or cannot get a buffer is dropped, and
        // decoding goes on with the next one.
        if (frame->width <= 0 || frame->height <= 0) continue;
        if (!d.scaler.setUp(
                ff::Scaler::fromFrame(*frame, frame->width, frame->height, AV_PIX_FMT_ARGB, SWS_BILINEAR)))
            continue;
        PixelBufferRef image = PixelBuffer::create(frame->width, frame->height);
        if (!image) continue;
        uint8_t* dst[4] = {image->baseAddress(), nullptr, nullptr, nullptr};
        int dstStride[4] = {int(image->bytesPerRow()), 0, 0, 0};
        if (!d.scaler.scale(frame->data, frame->linesize, dst, dstStride)) continue;

        // A new decoded format is made only when the size changes, so frames of one size share it.
        if (!d.decodedFormat || d.decodedFormat->width != frame->width ||
            d.decodedFormat->height != frame->height) {
            auto f = std::make_shared<FormatDescription>(*format_);
            f->decoded = true;
            f->width = frame->width;
            f->height = frame->height;
            d.decodedFormat = std::move(f);
        }

        // When the frame has no time stamp, the previous frame's pts plus its duration is used.
        std::int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = d.nextPts;
        std::int64_t duration = frame->pkt_duration;
        if (duration <= 0 && d.frameRate.num > 0)
            duration = av_rescale_q(1, av_inv_q(d.frameRate), timeBase_);
        d.nextPts = pts + std::max<std::int64_t>(duration, 1);

        auto sample = std::make_unique<SampleBuffer>(track_.trackID, d.decodedFormat);
        const MediaTime p = MediaTime::make(pts - startOffset_, timeBase_.num, timeBase_.den);
        // Decoded frames come in display order, so decode time equals presentation time.
        sample->setTiming(p, p,
                          duration > 0 ? MediaTime::make(duration, timeBase_.num, timeBase_.den)
                                       : MediaTime::invalid());
        sample->setImageBuffer(std::move(image));
        return sample;
    }
}

// ---- AssetReader ----

AssetReader::AssetReader(std::shared_ptr<Asset> asset, ff::InputContext file)
    : asset_(std::move(asset)), file_(std::move(file)) {}

AssetReader::~AssetReader() = default;

std::shared_ptr<AssetReader> AssetReader::assetReaderWithAsset(const std::shared_ptr<Asset>& asset,
                                                               QString* error) {
    if (!asset) {
        if (error) *error = QStringLiteral("no asset");
        return nullptr;
    }
    // The reader opens its own input context, separate from the one the asset loaded with.
    ff::InputContext file = ff::openInput(asset->path(), error);
    if (!file) return nullptr;
    return std::shared_ptr<AssetReader>(new AssetReader(asset, std::move(file)));
}

bool AssetReader::canAddOutput(const std::shared_ptr<AssetReaderTrackOutput>& output) const {
    std::lock_guard lock(mutex_);
    // An output may join only before reading starts, only once, and only for a stream that exists
    // in the file.
    return output && status_ == Status::unknown && output->reader_.expired() && output->track_.trackID >= 0 &&
           unsigned(output->track_.trackID) < file_->nb_streams;
}

void AssetReader::addOutput(std::shared_ptr<AssetReaderTrackOutput> output) {
    // canAddOutput takes mutex_ itself, so the check runs before the lock is taken here;
    // std::mutex is not recursive.
    if (!canAddOutput(output)) return;
    std::lock_guard lock(mutex_);
    output->reader_ = weak_from_this();
    outputs_.push_back(std::move(output));
}

bool AssetReader::startReading() {
    std::lock_guard lock(mutex_);
    if (status_ != Status::unknown) {
        error_ = QStringLiteral("the reader has already started");
        return false;
    }
    std::vector<bool> wanted(file_->nb_streams, false);
    for (const auto& output : outputs_) {
        AVStream* stream = file_->streams[output->track_.trackID];
        wanted[output->track_.trackID] = true;
        output->timeBase_ = stream->time_base;
        output->startOffset_ = startOffsetInStreamTimeBase(file_.get(), stream);
        // The track's first format description is used, or one is built from the stream when the
        // track has none.
        output->format_ =
            output->track_.formatDescriptions.empty() ? nullptr : output->track_.formatDescriptions.front();
        if (!output->format_) {
            auto f = std::make_shared<FormatDescription>();
            f->mediaType = output->track_.mediaType;
            f->codecParameters = FormatDescription::copyParameters(stream->codecpar);
            f->timeBase = stream->time_base;
            output->format_ = std::move(f);
        }
        if (!output->decodes()) continue;
        const QVariantMap& settings = *output->settings_;
        // Decoding supports only video converted to 32-bit ARGB. Any other settings fail the whole
        // reader.
        if (output->track_.mediaType != AVMediaTypeVideo ||
            settings.value(kCVPixelBufferPixelFormatTypeKey).toUInt() != PixelBuffer::k32ARGBPixelFormat) {
            status_ = Status::failed;
            error_ = QStringLiteral("output settings not supported for %1").arg(output->description());
            return false;
        }
        auto decoder = std::make_unique<AssetReaderTrackOutput::Decoder>();
        QString why;
        decoder->codec = ff::openDecoder(stream, &why);
        if (!decoder->codec || !decoder->frame) {
            status_ = Status::failed;
            error_ = QStringLiteral("cannot decode %1: %2").arg(output->track_.description(), why);
            return false;
        }
        decoder->frameRate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        output->decoder_ = std::move(decoder);
    }
    // Streams with no output are discarded, so av_read_frame does not deliver their packets.
    for (unsigned i = 0; i < file_->nb_streams; ++i)
        file_->streams[i]->discard = wanted[i] ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    status_ = Status::reading;
    return true;
}

void AssetReader::cancelReading() {
    std::lock_guard lock(mutex_);
    // Completed and failed readers keep their status. Every queue is emptied so nextPacket gives
    // nothing more.
    if (status_ == Status::unknown || status_ == Status::reading) status_ = Status::cancelled;
    for (const auto& output : outputs_)
        output->queue_.clear();
}

AssetReader::Status AssetReader::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

QString AssetReader::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Called with mutex_ already held, so it does not lock.
void AssetReader::fail(const QString& why) {
    status_ = Status::failed;
    error_ = why;
    for (const auto& output : outputs_)
        output->queue_.clear();
}

// Reads under the lock until this output has a packet, the file ends or reading fails. Packets for
// other outputs are queued for them on the way.
ff::Packet AssetReader::nextPacket(AssetReaderTrackOutput& output) {
    std::lock_guard lock(mutex_);
    for (;;) {
        if (status_ != Status::reading) return nullptr;
        if (!output.queue_.empty()) {
            ff::Packet p = std::move(output.queue_.front());
            output.queue_.pop_front();
            return p;
        }
        // After the end of the file, only already queued packets remain.
        if (endOfFile_) return nullptr;
        ff::Packet packet = ff::makePacket();
        if (!packet) {
            fail(QStringLiteral("out of memory"));
            return nullptr;
        }
        const int err = av_read_frame(file_.get(), packet.get());
        if (err == AVERROR_EOF) {
            endOfFile_ = true;
            continue;
        }
        if (err == AVERROR(EAGAIN)) continue;
        if (err < 0) {
            fail(QStringLiteral("cannot read %1: %2").arg(asset_->path(), ff::errorString(err)));
            return nullptr;
        }
        // Hand the packet to every output of its track (usually exactly one).
        AssetReaderTrackOutput* first = nullptr;
        for (const auto& o : outputs_) {
            if (o->track_.trackID != packet->stream_index || o->ended_) continue;
            if (!first) {
                first = o.get();
                continue;
            }
            ff::Packet copy = ff::makePacket();
            // When making a reference fails, that output silently misses the packet.
            if (copy && av_packet_ref(copy.get(), packet.get()) >= 0) o->queue_.push_back(std::move(copy));
        }
        if (first) first->queue_.push_back(std::move(packet));
    }
}

void AssetReader::outputEnded(AssetReaderTrackOutput& output) {
    std::lock_guard lock(mutex_);
    output.ended_ = true;
    output.queue_.clear();
    // The reader completes only after the end of the file and only when every output has ended.
    if (status_ != Status::reading || !endOfFile_) return;
    for (const auto& o : outputs_)
        if (!o->ended_) return;
    status_ = Status::completed;
}

} // namespace kanvo
