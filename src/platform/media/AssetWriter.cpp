#include "AssetWriter.h"

#include "Dispatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace kanvo {

namespace {

// Codecs QuickTime movies carry as they are (each checked with stream copy and playback).
bool quickTimeCarries(const AVCodecParameters* p) {
    switch (p->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_MJPEG:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_MULAW:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_MOV_TEXT:
        return true;
    default:
        return false;
    }
}

QString codecName(AVCodecID id) {
    return QString::fromUtf8(avcodec_get_name(id));
}

std::int64_t toUnits(const MediaTime& t, AVRational tb) {
    return t.isNumeric() ? t.valueIn(tb.num, tb.den) : AV_NOPTS_VALUE;
}

} // namespace

// Encoding state of an input: the H.264 encoder of a video input, or the decoder and AAC
// encoder of an audio input that is re-encoded. Copying inputs have none.
struct AssetWriterInput::Coder {
    ff::CodecContext encoder;
    // video
    ff::Sws sws;
    int swsWidth = 0;
    int swsHeight = 0;
    std::int64_t lastPts = std::numeric_limits<std::int64_t>::min();
    // audio re-encoding
    ff::CodecContext decoder;
    ff::Swr swr;
    ff::AudioFifo fifo;
    std::int64_t nextPts = AV_NOPTS_VALUE;
    ff::Frame frame = ff::makeFrame();
    ff::Packet packet = ff::makePacket();

    // Sends a frame (or nullptr to drain) and writes every packet the encoder gives.
    bool encode(AVStream* stream, const AVFrame* f, const std::function<bool(AVPacket*)>& write) {
        int err = avcodec_send_frame(encoder.get(), f);
        if (err < 0 && !(f == nullptr && err == AVERROR_EOF)) return false;
        for (;;) {
            err = avcodec_receive_packet(encoder.get(), packet.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
            if (err < 0) return false;
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (!write(packet.get())) return false;
        }
    }
};

// ---- AssetWriterInput ----

AssetWriterInput::AssetWriterInput(QString mediaType, std::optional<QVariantMap> settings,
                                   FormatDescriptionRef hint)
    : mediaType_(std::move(mediaType)), settings_(std::move(settings)), hint_(std::move(hint)) {}

AssetWriterInput::~AssetWriterInput() = default;

std::shared_ptr<AssetWriterInput>
AssetWriterInput::assetWriterInputWithMediaType(const QString& mediaType,
                                                std::optional<QVariantMap> outputSettings,
                                                FormatDescriptionRef sourceFormatHint) {
    return std::shared_ptr<AssetWriterInput>(
        new AssetWriterInput(mediaType, std::move(outputSettings), std::move(sourceFormatHint)));
}

QString AssetWriterInput::description() const {
    QString what = settings_
                       ? QStringLiteral("H.264")
                       : (hint_ && hint_->codecParameters
                              ? QStringLiteral("stored %1").arg(codecName(hint_->codecParameters->codec_id))
                              : QStringLiteral("stored samples"));
    return QStringLiteral("<AssetWriterInput: %1, %2>").arg(mediaType_, what);
}

bool AssetWriterInput::prepare(AVFormatContext* out, QString* error) {
    if (!hint_ || !hint_->codecParameters) {
        *error = QStringLiteral("%1 has no source format").arg(description());
        return false;
    }
    const AVCodecParameters* src = hint_->codecParameters.get();

    if (settings_) {
        // H.264 from decoded frames.
        if (mediaType_ != AVMediaTypeVideo || settings_->size() != 1 ||
            settings_->value(AVVideoCodecKey).toString() != AVVideoCodecH264) {
            *error = QStringLiteral("output settings not supported for %1").arg(description());
            return false;
        }
        if (!hint_->decoded || hint_->width <= 0 || hint_->height <= 0) {
            *error = QStringLiteral("%1 needs the format of decoded frames").arg(description());
            return false;
        }
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec) {
            *error = QStringLiteral("no H.264 encoder");
            return false;
        }
        coder_ = std::make_unique<Coder>();
        coder_->encoder.reset(avcodec_alloc_context3(codec));
        AVCodecContext* e = coder_->encoder.get();
        if (!e || !coder_->frame || !coder_->packet) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        e->width = hint_->width;
        e->height = hint_->height;
        // 4:2:0 cannot describe an odd width or height (its crop step is two pixels), so
        // such frames keep their exact size in 4:4:4.
        e->pix_fmt = (e->width % 2 == 0 && e->height % 2 == 0) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
        e->time_base =
            hint_->timeBase.num > 0 && hint_->timeBase.den > 0 ? hint_->timeBase : AVRational{1, 90000};
        if (hint_->frameRate.num > 0 && hint_->frameRate.den > 0) e->framerate = hint_->frameRate;
        e->sample_aspect_ratio = src->sample_aspect_ratio;
        e->color_primaries = src->color_primaries;
        e->color_trc = src->color_trc;
        e->colorspace = src->color_space;
        e->color_range = AVCOL_RANGE_MPEG;
        if (out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int err = avcodec_open2(e, codec, nullptr);
        if (err < 0) {
            *error = QStringLiteral("cannot open the H.264 encoder for %1x%2: %3")
                         .arg(e->width)
                         .arg(e->height)
                         .arg(ff::errorString(err));
            return false;
        }
        stream_ = avformat_new_stream(out, nullptr);
        if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, e) < 0) {
            *error = QStringLiteral("cannot add a video track");
            return false;
        }
        stream_->time_base = e->time_base;
        stream_->avg_frame_rate = e->framerate;
        stream_->sample_aspect_ratio = e->sample_aspect_ratio;
        if (hint_->displayMatrix.size() == 9 * sizeof(int32_t)) {
            if (uint8_t* m =
                    av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, hint_->displayMatrix.size()))
                std::memcpy(m, hint_->displayMatrix.data(), hint_->displayMatrix.size());
        }
        return true;
    }

    if (quickTimeCarries(src)) {
        stream_ = avformat_new_stream(out, nullptr);
        if (!stream_ || avcodec_parameters_copy(stream_->codecpar, src) < 0) {
            *error = QStringLiteral("cannot add a track for %1").arg(description());
            return false;
        }
        stream_->codecpar->codec_tag = 0; // the container picks its own tag
        stream_->time_base = hint_->timeBase;
        if (!hint_->displayMatrix.empty()) {
            if (uint8_t* m =
                    av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, hint_->displayMatrix.size()))
                std::memcpy(m, hint_->displayMatrix.data(), hint_->displayMatrix.size());
        }
        return true;
    }

    if (src->codec_type != AVMEDIA_TYPE_AUDIO) {
        *error = QStringLiteral("QuickTime movies cannot carry %1").arg(codecName(src->codec_id));
        return false;
    }

    // Audio QuickTime cannot carry: decode and re-encode as AAC.
    coder_ = std::make_unique<Coder>();
    const AVCodec* decoder = avcodec_find_decoder(src->codec_id);
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!decoder || !aac || !coder_->frame || !coder_->packet) {
        *error = QStringLiteral("cannot re-encode %1 audio as AAC").arg(codecName(src->codec_id));
        return false;
    }
    coder_->decoder.reset(avcodec_alloc_context3(decoder));
    coder_->encoder.reset(avcodec_alloc_context3(aac));
    AVCodecContext* d = coder_->decoder.get();
    AVCodecContext* e = coder_->encoder.get();
    if (!d || !e || avcodec_parameters_to_context(d, src) < 0) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    d->pkt_timebase = hint_->timeBase;
    int err = avcodec_open2(d, decoder, nullptr);
    if (err < 0) {
        *error =
            QStringLiteral("cannot decode %1 audio: %2").arg(codecName(src->codec_id), ff::errorString(err));
        return false;
    }
    int rate = d->sample_rate > 0 ? d->sample_rate : 48000;
    if (aac->supported_samplerates) {
        int best = aac->supported_samplerates[0];
        for (const int* r = aac->supported_samplerates; *r; ++r)
            if (std::abs(*r - rate) < std::abs(best - rate)) best = *r;
        rate = best;
    }
    e->sample_rate = rate;
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    const int channels = d->ch_layout.nb_channels > 0 ? d->ch_layout.nb_channels : 2;
    if (channels <= 8 && d->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        av_channel_layout_copy(&e->ch_layout, &d->ch_layout);
    else
        av_channel_layout_default(&e->ch_layout, std::min(channels, 8));
    e->time_base = AVRational{1, rate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    err = avcodec_open2(e, aac, nullptr);
    if (err < 0) {
        *error = QStringLiteral("cannot open the AAC encoder: %1").arg(ff::errorString(err));
        return false;
    }
    coder_->fifo.reset(
        av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, std::max(e->frame_size, 1024)));
    stream_ = avformat_new_stream(out, nullptr);
    if (!coder_->fifo || !stream_ || avcodec_parameters_from_context(stream_->codecpar, e) < 0) {
        *error = QStringLiteral("cannot add an audio track");
        return false;
    }
    stream_->time_base = e->time_base;
    std::printf("the %s audio track is re-encoded as AAC: QuickTime movies cannot carry %s\n",
                avcodec_get_name(src->codec_id), avcodec_get_name(src->codec_id));
    std::fflush(stdout);
    return true;
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
    std::shared_ptr<AssetWriter> w = writer_.lock();
    if (!w) return false;
    std::lock_guard lock(w->stateMutex_);
    return w->isReadyLocked(*this);
}

void AssetWriterInput::requestMediaDataWhenReadyOnQueue(SerialQueue* queue, std::function<void()> block) {
    std::shared_ptr<AssetWriter> w = writer_.lock();
    if (!w || !queue) return;
    std::lock_guard lock(w->stateMutex_);
    queue_ = queue;
    block_ = std::move(block);
    for (const auto& input : w->inputs_)
        if (input.get() == this && !finished_ && !scheduled_) w->scheduleLocked(input);
}

bool AssetWriterInput::appendSampleBuffer(const SampleBuffer& sample) {
    std::shared_ptr<AssetWriter> w = writer_.lock();
    if (!w) return false;
    {
        std::lock_guard lock(w->stateMutex_);
        if (w->status_ != AssetWriter::Status::writing || finished_) return false;
    }
    const bool ok = settings_ ? appendVideo(*w, sample) : appendStored(*w, sample);
    if (!ok) return false;
    MediaTime t = sample.presentationTimeStamp();
    if (!t.isNumeric()) t = sample.decodeTimeStamp();
    if (t.isNumeric()) w->advance(*this, t.seconds());
    return true;
}

bool AssetWriterInput::appendVideo(AssetWriter& w, const SampleBuffer& sample) {
    const PixelBufferRef& image = sample.imageBuffer();
    if (!image || !coder_) return false;
    AVCodecContext* e = coder_->encoder.get();
    if (!coder_->sws || coder_->swsWidth != image->width() || coder_->swsHeight != image->height()) {
        coder_->sws.reset(sws_getContext(image->width(), image->height(), AV_PIX_FMT_ARGB, e->width,
                                         e->height, e->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!coder_->sws) return false;
        const int* coefficients = sws_getCoefficients(int(e->colorspace));
        sws_setColorspaceDetails(coder_->sws.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1, coefficients, 0,
                                 0, 1 << 16, 1 << 16);
        coder_->swsWidth = image->width();
        coder_->swsHeight = image->height();
    }
    ff::Frame frame = ff::makeFrame();
    if (!frame) return false;
    frame->format = e->pix_fmt;
    frame->width = e->width;
    frame->height = e->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    const uint8_t* src[4] = {image->baseAddress(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(image->bytesPerRow()), 0, 0, 0};
    sws_scale(coder_->sws.get(), src, srcStride, 0, image->height(), frame->data, frame->linesize);

    std::int64_t pts = toUnits(sample.presentationTimeStamp(), e->time_base);
    if (pts == AV_NOPTS_VALUE)
        pts = coder_->lastPts == std::numeric_limits<std::int64_t>::min() ? 0 : coder_->lastPts + 1;
    if (pts <= coder_->lastPts) pts = coder_->lastPts + 1; // the encoder needs strictly rising times
    coder_->lastPts = pts;
    frame->pts = pts;
    return coder_->encode(stream_, frame.get(), [&](AVPacket* p) { return w.writePacket(p); });
}

bool AssetWriterInput::appendStored(AssetWriter& w, const SampleBuffer& sample) {
    const AVPacket* stored = sample.packet();
    if (!stored) return false;
    const AVRational srcTb = hint_->timeBase;
    if (!coder_) {
        ff::Packet p = ff::makePacket();
        if (!p || av_packet_ref(p.get(), stored) < 0) return false;
        p->pts = toUnits(sample.presentationTimeStamp(), stream_->time_base);
        p->dts = toUnits(sample.decodeTimeStamp(), stream_->time_base);
        p->duration = sample.duration().isNumeric()
                          ? sample.duration().valueIn(stream_->time_base.num, stream_->time_base.den)
                          : 0;
        p->stream_index = stream_->index;
        p->pos = -1;
        return w.writePacket(p.get());
    }

    // Re-encode: decode the stored packet with its times made relative to the movie start.
    ff::Packet p = ff::makePacket();
    if (!p || av_packet_ref(p.get(), stored) < 0) return false;
    p->pts = toUnits(sample.presentationTimeStamp(), srcTb);
    p->dts = toUnits(sample.decodeTimeStamp(), srcTb);
    if (avcodec_send_packet(coder_->decoder.get(), p.get()) < 0) return true; // damaged audio is skipped
    ff::Frame decoded = ff::makeFrame();
    if (!decoded) return false;
    AVCodecContext* e = coder_->encoder.get();
    for (;;) {
        const int err = avcodec_receive_frame(coder_->decoder.get(), decoded.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
        if (err < 0) continue;
        if (!coder_->swr) {
            SwrContext* s = nullptr;
            if (swr_alloc_set_opts2(&s, &e->ch_layout, e->sample_fmt, e->sample_rate, &decoded->ch_layout,
                                    static_cast<AVSampleFormat>(decoded->format), decoded->sample_rate, 0,
                                    nullptr) < 0 ||
                swr_init(s) < 0) {
                swr_free(&s);
                return false;
            }
            coder_->swr.reset(s);
        }
        if (coder_->nextPts == AV_NOPTS_VALUE) {
            const std::int64_t ts = decoded->best_effort_timestamp;
            coder_->nextPts = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, srcTb, e->time_base);
        }
        const int room = swr_get_out_samples(coder_->swr.get(), decoded->nb_samples);
        if (room < 0) return false;
        std::vector<uint8_t*> planes(e->ch_layout.nb_channels, nullptr);
        uint8_t** buffers = nullptr;
        if (av_samples_alloc_array_and_samples(&buffers, nullptr, e->ch_layout.nb_channels, std::max(room, 1),
                                               e->sample_fmt, 0) < 0)
            return false;
        const int got = swr_convert(coder_->swr.get(), buffers, room,
                                    const_cast<const uint8_t**>(decoded->extended_data), decoded->nb_samples);
        if (got > 0) av_audio_fifo_write(coder_->fifo.get(), reinterpret_cast<void**>(buffers), got);
        av_freep(&buffers[0]);
        av_freep(&buffers);
        av_frame_unref(decoded.get());
        // Whole encoder frames out of the FIFO.
        const int size = e->frame_size > 0 ? e->frame_size : 1024;
        while (av_audio_fifo_size(coder_->fifo.get()) >= size) {
            ff::Frame out = ff::makeFrame();
            if (!out) return false;
            out->nb_samples = size;
            out->format = e->sample_fmt;
            out->sample_rate = e->sample_rate;
            av_channel_layout_copy(&out->ch_layout, &e->ch_layout);
            if (av_frame_get_buffer(out.get(), 0) < 0) return false;
            av_audio_fifo_read(coder_->fifo.get(), reinterpret_cast<void**>(out->data), size);
            out->pts = coder_->nextPts;
            coder_->nextPts += size;
            if (!coder_->encode(stream_, out.get(), [&](AVPacket* pk) { return w.writePacket(pk); }))
                return false;
        }
    }
    return true;
}

bool AssetWriterInput::flush(AssetWriter& w) {
    if (!coder_) return true;
    auto write = [&](AVPacket* p) { return w.writePacket(p); };
    AVCodecContext* e = coder_->encoder.get();
    if (coder_->decoder) {
        // The re-encoded audio's tail: what the resampler holds, then the FIFO's last samples.
        if (coder_->swr) {
            const int room = swr_get_out_samples(coder_->swr.get(), 0);
            if (room > 0) {
                uint8_t** buffers = nullptr;
                if (av_samples_alloc_array_and_samples(&buffers, nullptr, e->ch_layout.nb_channels, room,
                                                       e->sample_fmt, 0) >= 0) {
                    const int got = swr_convert(coder_->swr.get(), buffers, room, nullptr, 0);
                    if (got > 0)
                        av_audio_fifo_write(coder_->fifo.get(), reinterpret_cast<void**>(buffers), got);
                    av_freep(&buffers[0]);
                    av_freep(&buffers);
                }
            }
        }
        const int size = e->frame_size > 0 ? e->frame_size : 1024;
        while (av_audio_fifo_size(coder_->fifo.get()) > 0) {
            const int n = std::min(size, av_audio_fifo_size(coder_->fifo.get()));
            ff::Frame out = ff::makeFrame();
            if (!out) return false;
            out->nb_samples = n;
            out->format = e->sample_fmt;
            out->sample_rate = e->sample_rate;
            av_channel_layout_copy(&out->ch_layout, &e->ch_layout);
            if (av_frame_get_buffer(out.get(), 0) < 0) return false;
            av_audio_fifo_read(coder_->fifo.get(), reinterpret_cast<void**>(out->data), n);
            out->pts = coder_->nextPts == AV_NOPTS_VALUE ? 0 : coder_->nextPts;
            coder_->nextPts = out->pts + n;
            if (!coder_->encode(stream_, out.get(), write)) return false;
        }
    }
    return coder_->encode(stream_, nullptr, write);
}

void AssetWriterInput::markAsFinished() {
    if (std::shared_ptr<AssetWriter> w = writer_.lock()) w->finishInput(*this);
}

// ---- AssetWriter ----

AssetWriter::AssetWriter(QString path) : path_(std::move(path)) {}

AssetWriter::~AssetWriter() {
    out_.reset();
    removeTemporaryFile();
}

std::shared_ptr<AssetWriter> AssetWriter::assetWriterWithURL(const QString& outputPath,
                                                             const QString& fileType, QString* error) {
    if (fileType != AVFileTypeQuickTimeMovie) {
        if (error) *error = QStringLiteral("file type %1 is not supported").arg(fileType);
        return nullptr;
    }
    if (outputPath.isEmpty()) {
        if (error) *error = QStringLiteral("no output path");
        return nullptr;
    }
    ff::quietLogging();
    return std::shared_ptr<AssetWriter>(new AssetWriter(QFileInfo(outputPath).absoluteFilePath()));
}

QStringList AssetWriter::availableMediaTypes() const {
    return {AVMediaTypeVideo, AVMediaTypeAudio, AVMediaTypeText};
}

bool AssetWriter::canAddInput(const std::shared_ptr<AssetWriterInput>& input) const {
    std::lock_guard lock(stateMutex_);
    return input && status_ == Status::unknown && input->writer_.expired() &&
           availableMediaTypes().contains(input->mediaType());
}

void AssetWriter::addInput(std::shared_ptr<AssetWriterInput> input) {
    if (!canAddInput(input)) return;
    std::lock_guard lock(stateMutex_);
    input->writer_ = weak_from_this();
    inputs_.push_back(std::move(input));
}

bool AssetWriter::startWriting() {
    {
        std::lock_guard lock(stateMutex_);
        if (status_ != Status::unknown) {
            error_ = QStringLiteral("the writer has already started");
            return false;
        }
    }
    auto fail = [&](const QString& why) {
        out_.reset();
        removeTemporaryFile();
        std::lock_guard lock(stateMutex_);
        status_ = Status::failed;
        error_ = why;
        return false;
    };

    // A fresh file of our own beside the output, moved into place when the movie is done.
    const QFileInfo target(path_);
    for (int attempt = 0; attempt < 100 && temporaryPath_.isEmpty(); ++attempt) {
        const QString candidate =
            target.absolutePath() + QStringLiteral("/.%1.%2.part")
                                        .arg(target.fileName())
                                        .arg(QRandomGenerator::global()->generate64(), 0, 36);
        const int fd =
            ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            temporaryPath_ = candidate;
        } else if (errno != EEXIST) {
            return fail(QStringLiteral("cannot write in %1: %2")
                            .arg(target.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
    if (temporaryPath_.isEmpty())
        return fail(QStringLiteral("cannot make a file in %1").arg(target.absolutePath()));

    AVFormatContext* raw = nullptr;
    const QByteArray name = QFile::encodeName(temporaryPath_);
    if (avformat_alloc_output_context2(&raw, nullptr, "mov", name.constData()) < 0 || !raw)
        return fail(QStringLiteral("cannot make a QuickTime movie"));
    std::lock_guard mux(muxMutex_);
    out_.reset(raw);
    for (const auto& input : inputs_) {
        QString why;
        if (!input->prepare(out_.get(), &why)) return fail(why);
    }
    int err = avio_open(&out_->pb, (QByteArray("file:") + name).constData(), AVIO_FLAG_WRITE);
    if (err < 0) return fail(QStringLiteral("cannot open %1: %2").arg(temporaryPath_, ff::errorString(err)));
    err = avformat_write_header(out_.get(), nullptr);
    if (err < 0) return fail(QStringLiteral("cannot write the movie header: %1").arg(ff::errorString(err)));
    std::lock_guard lock(stateMutex_);
    status_ = Status::writing;
    return true;
}

void AssetWriter::startSessionAtSourceTime(MediaTime) {
    // Samples are timed from the movie's start, which is where the session starts.
}

AssetWriter::Status AssetWriter::status() const {
    std::lock_guard lock(stateMutex_);
    return status_;
}

QString AssetWriter::error() const {
    std::lock_guard lock(stateMutex_);
    return error_;
}

bool AssetWriter::isReadyLocked(const AssetWriterInput& input) const {
    if (input.finished_ || status_ == Status::unknown) return false;
    // A writer that has stopped takes no more samples: the pump finds out when it appends.
    if (status_ != Status::writing) return true;
    if (!input.hasTime_) return true;
    double slowest = std::numeric_limits<double>::infinity();
    for (const auto& other : inputs_) {
        if (other->finished_) continue;
        if (!other->hasTime_) return false; // an input that has not started yet holds the others back
        slowest = std::min(slowest, other->lastTime_);
    }
    return input.lastTime_ <= slowest + kPacingWindow;
}

void AssetWriter::scheduleLocked(const std::shared_ptr<AssetWriterInput>& input) {
    input->scheduled_ = true;
    std::shared_ptr<AssetWriter> self = shared_from_this();
    input->queue_->async([self, input] {
        std::function<void()> block;
        {
            std::lock_guard lock(self->stateMutex_);
            block = input->block_;
        }
        if (block) block();
        std::lock_guard lock(self->stateMutex_);
        input->scheduled_ = false;
        if (!input->finished_ && input->block_ && self->isReadyLocked(*input)) self->scheduleLocked(input);
    });
}

void AssetWriter::wakeReadyLocked() {
    for (const auto& input : inputs_)
        if (!input->finished_ && !input->scheduled_ && input->block_ && isReadyLocked(*input))
            scheduleLocked(input);
}

void AssetWriter::advance(AssetWriterInput& input, double seconds) {
    std::lock_guard lock(stateMutex_);
    if (!input.hasTime_ || seconds > input.lastTime_) input.lastTime_ = seconds;
    input.hasTime_ = true;
    wakeReadyLocked();
}

void AssetWriter::finishInput(AssetWriterInput& input) {
    std::lock_guard lock(stateMutex_);
    if (input.finished_) return;
    input.finished_ = true;
    input.block_ = nullptr;
    wakeReadyLocked();
}

bool AssetWriter::writePacket(AVPacket* packet) {
    int err = 0;
    {
        std::lock_guard mux(muxMutex_);
        if (!out_) return false; // cancelled
        err = av_interleaved_write_frame(out_.get(), packet);
    }
    if (err < 0) {
        failWith(QStringLiteral("cannot write the movie: %1").arg(ff::errorString(err)));
        return false;
    }
    return true;
}

void AssetWriter::failWith(const QString& why) {
    std::lock_guard lock(stateMutex_);
    if (status_ != Status::writing) return;
    status_ = Status::failed;
    error_ = why;
    wakeReadyLocked();
}

void AssetWriter::removeTemporaryFile() {
    if (temporaryPath_.isEmpty()) return;
    ::unlink(QFile::encodeName(temporaryPath_).constData());
    temporaryPath_.clear();
}

void AssetWriter::finishWritingWithCompletionHandler(std::function<void()> handler) {
    runInBackground([self = shared_from_this(), handler = std::move(handler)] {
        if (self->status() == Status::writing) {
            QString why;
            for (const auto& input : self->inputs_)
                if (!input->flush(*self) && why.isEmpty())
                    why = QStringLiteral("cannot finish %1").arg(input->description());
            {
                std::lock_guard mux(self->muxMutex_);
                if (self->out_) {
                    int err = av_write_trailer(self->out_.get());
                    if (err < 0 && why.isEmpty())
                        why = QStringLiteral("cannot complete the movie: %1").arg(ff::errorString(err));
                    err = avio_closep(&self->out_->pb);
                    if (err < 0 && why.isEmpty())
                        why = QStringLiteral("cannot complete the movie: %1").arg(ff::errorString(err));
                    self->out_.reset();
                } else if (why.isEmpty()) {
                    why = QStringLiteral("the movie was closed");
                }
                if (why.isEmpty() && std::rename(QFile::encodeName(self->temporaryPath_).constData(),
                                                 QFile::encodeName(self->path_).constData()) != 0)
                    why = QStringLiteral("cannot move the movie to %1: %2")
                              .arg(self->path_, QString::fromLocal8Bit(std::strerror(errno)));
                if (why.isEmpty())
                    self->temporaryPath_.clear();
                else
                    self->removeTemporaryFile();
            }
            std::lock_guard lock(self->stateMutex_);
            if (self->status_ == Status::writing) {
                self->status_ = why.isEmpty() ? Status::completed : Status::failed;
                self->error_ = why;
            }
        }
        if (handler) handler();
    });
}

void AssetWriter::cancelWriting() {
    {
        std::lock_guard mux(muxMutex_);
        out_.reset();
        removeTemporaryFile();
    }
    std::lock_guard lock(stateMutex_);
    if (status_ == Status::unknown || status_ == Status::writing) status_ = Status::cancelled;
    wakeReadyLocked();
}

} // namespace kanvo
