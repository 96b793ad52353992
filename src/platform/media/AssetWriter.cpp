// SPDX-License-Identifier: GPL-3.0-or-later
#include "AssetWriter.h"

#include "AudioTranscoder.h"
#include "Dispatch.h"
#include "Files.h"
#include "H264Encoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    // Every codec ID not listed here falls to the default and returns false; prepare then
    // re-encodes such a track if it is audio and refuses it otherwise.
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

} // namespace

// ---- AssetWriterInput ----

AssetWriterInput::AssetWriterInput(QString mediaType, std::optional<QVariantMap> settings,
                                   FormatDescriptionRef hint)
    : mediaType_(std::move(mediaType)), settings_(std::move(settings)), hint_(std::move(hint)) {}

AssetWriterInput::~AssetWriterInput() = default;

std::shared_ptr<AssetWriterInput>
AssetWriterInput::assetWriterInputWithMediaType(const QString& mediaType,
                                                std::optional<QVariantMap> outputSettings,
                                                FormatDescriptionRef sourceFormatHint) {
    // The constructor is private, so std::make_shared cannot reach it and the object is built with
    // new.
    return std::shared_ptr<AssetWriterInput>(
        new AssetWriterInput(mediaType, std::move(outputSettings), std::move(sourceFormatHint)));
}

// Used in every error message of an input: "H.264" whenever settings exist, whatever they hold;
// otherwise the stored codec's name from the hint, or "stored samples" when the hint has no codec
// parameters.
QString AssetWriterInput::description() const {
    QString what =
        settings_ ? QStringLiteral("H.264")
                  : (hint_ && hint_->codecParameters
                         ? QStringLiteral("stored %1").arg(ff::codecName(hint_->codecParameters->codec_id))
                         : QStringLiteral("stored samples"));
    return QStringLiteral("<AssetWriterInput: %1, %2>").arg(mediaType_, what);
}

// The order decides the route: settings always win, so an H.264 source with settings is encoded
// again; without settings a carried codec is copied, other audio (FLAC, say) becomes AAC, and any
// other track, such as VP9 video, is refused.
bool AssetWriterInput::prepare(AVFormatContext* out, QString* error) {
    if (!hint_ || !hint_->codecParameters) {
        *error = QStringLiteral("%1 has no source format").arg(description());
        return false;
    }
    const AVCodecParameters* src = hint_->codecParameters.get();
    if (settings_) return prepareEncoder(out, error);
    if (quickTimeCarries(src)) return prepareCopy(out, error);
    if (src->codec_type == AVMEDIA_TYPE_AUDIO) return prepareTranscoder(out, error);
    *error = QStringLiteral("QuickTime movies cannot carry %1").arg(ff::codecName(src->codec_id));
    return false;
}

bool AssetWriterInput::prepareEncoder(AVFormatContext* out, QString* error) {
    // Stays -1 when the settings hold only the codec key, and -1 is what reaches the encoder then.
    int quality = -1;
    bool supported =
        mediaType_ == AVMediaTypeVideo && settings_->value(AVVideoCodecKey).toString() == AVVideoCodecH264;
    // Every key but the codec key must be the quality key with an integer from 0 to kWorstQuality;
    // the loop stops at the first key that fails. {codec: avc1, quality: 23} gives 23; adding any
    // other key makes the settings unsupported.
    for (auto it = settings_->cbegin(); supported && it != settings_->cend(); ++it) {
        if (it.key() == AVVideoCodecKey) continue;
        bool number = false;
        // QVariant also converts a numeric string here, so "23" counts as 23.
        quality = it.value().toInt(&number);
        supported = it.key() == AVVideoH264ConstantQualityKey && number && quality >= 0 &&
                    quality <= ff::H264Encoder::kWorstQuality;
    }
    if (!supported) {
        *error = QStringLiteral("output settings not supported for %1").arg(description());
        return false;
    }
    QString why;
    // Kept so restartEncoding reopens the encoder at the same quality.
    quality_ = quality;
    video_ = ff::H264Encoder::open(*hint_, out, quality, &why);
    if (!video_) {
        *error = QStringLiteral("%1: %2").arg(description(), why);
        return false;
    }
    stream_ = video_->stream();
    // An observer set before startWriting was only stored; this attaches it to the encoder just
    // opened.
    setEncodedPacketObserver(observer_);
    return true;
}

// The observer is stored even when there is no encoder yet, so prepareEncoder and restartEncoding
// can attach it later. The wrapper copies each packet's bytes into an EncodedPacket, and its
// result is returned to the encoder.
void AssetWriterInput::setEncodedPacketObserver(std::function<bool(const EncodedPacket&)> observer) {
    observer_ = std::move(observer);
    if (!video_) return;
    if (!observer_) {
        video_->setObserver(nullptr);
        return;
    }
    video_->setObserver([observe = observer_](AVPacket* p) {
        EncodedPacket e;
        e.pts = p->pts;
        e.dts = p->dts;
        e.duration = p->duration;
        e.flags = p->flags;
        e.data = QByteArray(reinterpret_cast<const char*>(p->data), p->size);
        return observe(e);
    });
}

AVRational AssetWriterInput::encoderTimeBase() const {
    // {1, 1} when the input has no encoder (stored or transcoded inputs, or before startWriting).
    return video_ ? video_->timeBase() : AVRational{1, 1};
}

QByteArray AssetWriterInput::encoderHeaders() const {
    // The headers live in the output stream's extradata, which exists only once the encoder has
    // been opened; otherwise the result is empty.
    if (!stream_ || !video_ || stream_->codecpar->extradata_size <= 0) return {};
    return QByteArray(reinterpret_cast<const char*>(stream_->codecpar->extradata),
                      stream_->codecpar->extradata_size);
}

bool AssetWriterInput::restartEncoding(QString* error) {
    std::shared_ptr<AssetWriter> w = writer_.lock();
    if (!w || !video_) {
        *error = QStringLiteral("%1 does not encode").arg(description());
        return false;
    }
    // Flushing writes the run's last packets through writeEncoded, so they are observed and their
    // decoding times kept rising before the old encoder is dropped.
    if (!flush(*w)) {
        *error = QStringLiteral("cannot finish a run of %1").arg(description());
        return false;
    }
    // The new encoder reuses the same output stream, so the movie keeps one track; lastDts_ is not
    // reset, so the new run's first decoding times are pushed past the old run's.
    std::unique_ptr<ff::H264Encoder> next = ff::H264Encoder::reopen(*hint_, stream_, quality_, error);
    if (!next) return false;
    video_ = std::move(next);
    setEncodedPacketObserver(observer_);
    return true;
}

// The status check holds the state lock only briefly; the packets are then written without it.
// Each packet gets a fresh buffer with its bytes copied, and its times are rescaled from timeBase
// to the stream's base.
bool AssetWriterInput::appendEncodedPackets(const std::vector<EncodedPacket>& packets, AVRational timeBase) {
    std::shared_ptr<AssetWriter> w = writer_.lock();
    if (!w || !stream_) return false;
    {
        std::lock_guard lock(w->stateMutex_);
        if (w->status_ != AssetWriter::Status::writing || finished_) return false;
    }
    std::int64_t last = AV_NOPTS_VALUE;
    for (const EncodedPacket& e : packets) {
        ff::Packet p = ff::makePacket();
        // A failed allocation only refuses the append; unlike a failed write, it leaves the
        // writer's status as it is.
        if (!p || av_new_packet(p.get(), int(e.data.size())) < 0) return false;
        std::memcpy(p->data, e.data.constData(), size_t(e.data.size()));
        p->pts = e.pts;
        p->dts = e.dts;
        p->duration = e.duration;
        p->flags = e.flags;
        // The same rescaling as a packet fresh from the encoder.
        av_packet_rescale_ts(p.get(), timeBase, stream_->time_base);
        p->stream_index = stream_->index;
        // Tracks the largest presentation time, still in timeBase: with timeBase {1, 30} and times
        // 0 to 59, last is 59, so the input advances to 59 / 30, about 1.97 seconds.
        if (e.pts != AV_NOPTS_VALUE && (last == AV_NOPTS_VALUE || e.pts > last)) last = e.pts;
        if (!writeEncoded(*w, p.get())) return false;
    }
    // A batch in which no packet has a presentation time leaves the input's pacing time unchanged.
    if (last != AV_NOPTS_VALUE) w->advance(*this, double(last) * timeBase.num / timeBase.den);
    return true;
}

bool AssetWriterInput::prepareCopy(AVFormatContext* out, QString* error) {
    stream_ = avformat_new_stream(out, nullptr);
    if (!stream_ || avcodec_parameters_copy(stream_->codecpar, hint_->codecParameters.get()) < 0) {
        *error = QStringLiteral("cannot add a track for %1").arg(description());
        return false;
    }
    // The copied tag belongs to the source container and could clash with what the mov muxer
    // writes.
    stream_->codecpar->codec_tag = 0; // the container picks its own tag
    // The muxer may replace this time base when the header is written; appendStored reads
    // stream_->time_base at append time, so it uses whatever base the muxer settled on.
    stream_->time_base = hint_->timeBase;
    if (!hint_->displayMatrix.empty()) {
        // The display matrix goes onto the stream as side data so the movie keeps the source's
        // rotation; if the side data cannot be allocated, the matrix is silently dropped.
        if (uint8_t* m =
                av_stream_new_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, hint_->displayMatrix.size()))
            std::memcpy(m, hint_->displayMatrix.data(), hint_->displayMatrix.size());
    }
    return true;
}

bool AssetWriterInput::prepareTranscoder(AVFormatContext* out, QString* error) {
    const AVCodecParameters* src = hint_->codecParameters.get();
    audio_ = ff::AudioTranscoder::open(*src, hint_->timeBase, out, error);
    if (!audio_) return false;
    // The transcoder owns the AAC stream; its packets come back through the same sink as any other
    // packet.
    stream_ = audio_->stream();
    const char* name = avcodec_get_name(src->codec_id);
    std::fprintf(stderr, "the %s audio track is re-encoded as AAC: QuickTime movies cannot carry %s\n", name,
                 name);
    return true;
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
    std::shared_ptr<AssetWriter> w = writer_.lock();
    // An input whose writer is gone, or that was never added, is never ready.
    if (!w) return false;
    std::lock_guard lock(w->stateMutex_);
    return w->isReadyLocked(*this);
}

void AssetWriterInput::requestMediaDataWhenReadyOnQueue(SerialQueue* queue, std::function<void()> block) {
    std::shared_ptr<AssetWriter> w = writer_.lock();
    if (!w || !queue) return;
    std::lock_guard lock(w->stateMutex_);
    // Queue and block are replaced under the lock, so a scheduled run picks up the latest block.
    queue_ = queue;
    block_ = std::move(block);
    // scheduleLocked needs the shared pointer, so the input finds itself in the writer's list. An
    // input never added to this writer is never scheduled, and one already scheduled is not queued
    // twice. Readiness is not checked here, so the first run happens at once.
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
    // Encoder output goes through writeEncoded for its decoding-time rule; transcoder output goes
    // straight to the muxer.
    const ff::PacketSink write = [&](AVPacket* p) {
        return video_ ? writeEncoded(*w, p) : w->writePacket(p);
    };
    bool ok = false;
    // A video sample without an image buffer, or a stored sample without a packet, leaves ok false
    // and is refused.
    if (video_) {
        ok = sample.imageBuffer() &&
             video_->encode(*sample.imageBuffer(), sample.presentationTimeStamp(), write);
    } else if (const AVPacket* stored = sample.packet()) {
        // The transcoder takes times in the source's time base; a copied packet is retimed in
        // appendStored.
        ok = audio_ ? audio_->append(*stored, ff::toUnits(sample.presentationTimeStamp(), hint_->timeBase),
                                     ff::toUnits(sample.decodeTimeStamp(), hint_->timeBase), write)
                    : appendStored(*w, sample, *stored);
    }
    if (!ok) return false;
    MediaTime t = sample.presentationTimeStamp();
    // Pacing uses the presentation time, or the decoding time when that is not numeric; with
    // neither, the input's time stays where it was.
    if (!t.isNumeric()) t = sample.decodeTimeStamp();
    if (t.isNumeric()) w->advance(*this, t.seconds());
    return true;
}

bool AssetWriterInput::appendStored(AssetWriter& w, const SampleBuffer& sample, const AVPacket& stored) {
    ff::Packet p = ff::makePacket();
    // av_packet_ref shares the stored packet's data instead of copying it; only the timing fields
    // are overwritten below.
    if (!p || av_packet_ref(p.get(), &stored) < 0) return false;
    p->pts = ff::toUnits(sample.presentationTimeStamp(), stream_->time_base);
    p->dts = ff::toUnits(sample.decodeTimeStamp(), stream_->time_base);
    p->duration = sample.duration().isNumeric()
                      ? sample.duration().valueIn(stream_->time_base.num, stream_->time_base.den)
                      : 0;
    p->stream_index = stream_->index;
    // -1 marks the byte position as unknown, so the source file's offset is not carried into the
    // movie.
    p->pos = -1;
    return w.writePacket(p.get());
}

bool AssetWriterInput::writeEncoded(AssetWriter& w, AVPacket* p) {
    // Each run of the encoder times its first packets' decoding from its own first frames; at
    // the join of two runs of a movie whose frame times vary, that can fall on or before the
    // last decoding time of the run before, which the movie cannot hold. Such a packet is
    // decoded one unit after the one before: its key frame is shown later still.
    if (p->dts != AV_NOPTS_VALUE) {
        // With lastDts_ at 1000, a packet arriving with 998 is written at 1001, and 1001 becomes
        // the new last. Packets without a decoding time pass unchanged and leave lastDts_ alone.
        if (lastDts_ != AV_NOPTS_VALUE && p->dts <= lastDts_) p->dts = lastDts_ + 1;
        lastDts_ = p->dts;
    }
    return w.writePacket(p);
}

bool AssetWriterInput::flush(AssetWriter& w) {
    const ff::PacketSink write = [&](AVPacket* p) { return video_ ? writeEncoded(w, p) : w.writePacket(p); };
    if (video_) return video_->flush(write);
    if (audio_) return audio_->flush(write);
    // A copied input buffers nothing, so it has nothing to flush.
    return true;
}

void AssetWriterInput::markAsFinished() {
    // Does nothing once the writer is gone.
    if (std::shared_ptr<AssetWriter> w = writer_.lock()) w->finishInput(*this);
}

// ---- AssetWriter ----

AssetWriter::AssetWriter(QString path) : path_(std::move(path)) {}

AssetWriter::~AssetWriter() {
    // The output context is closed before the temporary file is unlinked. After a finished movie
    // the temporary path is empty, so the moved movie is not touched.
    out_.reset();
    removeTemporaryFile();
}

std::shared_ptr<AssetWriter> AssetWriter::assetWriterWithURL(const QString& outputPath,
                                                             const QString& fileType, QString* error) {
    // The error pointer may be null; both refusals then return nullptr silently.
    if (fileType != AVFileTypeQuickTimeMovie) {
        if (error) *error = QStringLiteral("file type %1 is not supported").arg(fileType);
        return nullptr;
    }
    if (outputPath.isEmpty()) {
        if (error) *error = QStringLiteral("no output path");
        return nullptr;
    }
    ff::quietLogging();
    // The path is made absolute here, so the temporary file beside it and the final rename resolve
    // against the directory current at creation.
    return std::shared_ptr<AssetWriter>(new AssetWriter(QFileInfo(outputPath).absoluteFilePath()));
}

QStringList AssetWriter::availableMediaTypes() const {
    return {AVMediaTypeVideo, AVMediaTypeAudio, AVMediaTypeText};
}

bool AssetWriter::canAddInput(const std::shared_ptr<AssetWriterInput>& input) const {
    std::lock_guard lock(stateMutex_);
    // Inputs can only be added before startWriting, and only if they have no living writer; an
    // input whose former writer has been destroyed passes again.
    return input && status_ == Status::unknown && input->writer_.expired() &&
           availableMediaTypes().contains(input->mediaType());
}

void AssetWriter::addInput(std::shared_ptr<AssetWriterInput> input) {
    // canAddInput takes and releases the lock, so the check and the insertion are not one step; a
    // refused input is dropped silently.
    if (!canAddInput(input)) return;
    std::lock_guard lock(stateMutex_);
    input->writer_ = weak_from_this();
    inputs_.push_back(std::move(input));
}

// Order matters: every input must make its stream before the header is written, and status becomes
// writing only after the header succeeds. Any failure on the way closes the context, removes the
// temporary file and leaves the status failed.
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
    QString notMade;
    const int fd = createFileBeside(path_, &temporaryPath_, &notMade);
    // The empty file only reserves the name; the muxer opens it again by path below.
    if (fd < 0) return fail(notMade);
    ::close(fd);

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
    // The "file:" prefix makes FFmpeg treat the name as a plain file even if it contains a colon.
    int err = avio_open(&out_->pb, (QByteArray("file:") + name).constData(), AVIO_FLAG_WRITE);
    if (err < 0) return fail(QStringLiteral("cannot open %1: %2").arg(temporaryPath_, ff::errorString(err)));
    err = avformat_write_header(out_.get(), nullptr);
    if (err < 0) return fail(QStringLiteral("cannot write the movie header: %1").arg(ff::errorString(err)));
    // The state lock is taken here while the mux lock is still held.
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
    // A writer that has not started yet makes nothing ready.
    if (input.finished_ || status_ == Status::unknown) return false;
    // A writer that has stopped takes no more samples: the pump finds out when it appends.
    if (status_ != Status::writing) return true;
    // An input that has no time yet is always ready, so every input can make its first append.
    if (!input.hasTime_) return true;
    double slowest = std::numeric_limits<double>::infinity();
    for (const auto& other : inputs_) {
        if (other->finished_) continue;
        if (!other->hasTime_) return false; // an input that has not started yet holds the others back
        slowest = std::min(slowest, other->lastTime_);
    }
    // Example: video at 5.2 s and audio at 4.0 s with a 1-second window gives video not ready (5.2
    // > 5.0) and audio ready. When every other input has finished, slowest stays infinite and the
    // input is ready.
    return input.lastTime_ <= slowest + kPacingWindow;
}

void AssetWriter::scheduleLocked(const std::shared_ptr<AssetWriterInput>& input) {
    // Set under the state lock so requestMediaDataWhenReadyOnQueue and wakeReadyLocked never queue
    // the same input twice.
    input->scheduled_ = true;
    // The captured pointer keeps the writer alive until the queued run ends.
    std::shared_ptr<AssetWriter> self = shared_from_this();
    input->queue_->async([self, input] {
        std::function<void()> block;
        {
            std::lock_guard lock(self->stateMutex_);
            // The block is copied under the lock and run without it, because it calls
            // isReadyForMoreMediaData and appendSampleBuffer, which take the same lock.
            block = input->block_;
        }
        if (block) block();
        std::lock_guard lock(self->stateMutex_);
        input->scheduled_ = false;
        // If the input is not ready now, a later advance, finish, failure or cancel reschedules it
        // through wakeReadyLocked.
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
    // An input's time never moves backwards: an earlier time is recorded as having a time but
    // leaves lastTime_ as it was.
    if (!input.hasTime_ || seconds > input.lastTime_) input.lastTime_ = seconds;
    input.hasTime_ = true;
    // Any input's move can raise the slowest time and so free the others.
    wakeReadyLocked();
}

void AssetWriter::finishInput(AssetWriterInput& input) {
    std::lock_guard lock(stateMutex_);
    // A second call changes nothing.
    if (input.finished_) return;
    input.finished_ = true;
    // Clearing the block stops all rescheduling; the wake lets inputs that were held back by this
    // one go on.
    input.block_ = nullptr;
    wakeReadyLocked();
}

bool AssetWriter::writePacket(AVPacket* packet) {
    int err = 0;
    {
        std::lock_guard mux(muxMutex_);
        if (!out_) return false; // cancelled
        // The mux lock serializes interleaved writes coming from several inputs' threads.
        err = av_interleaved_write_frame(out_.get(), packet);
        // The muxer's buffered writes fail quietly (a full disk): the error stays in the I/O
        // context. Seen at the first failed write, the movie stops there instead of after
        // every frame has been stylized.
        if (err >= 0 && out_->pb && out_->pb->error < 0) err = out_->pb->error;
    }
    if (err < 0) {
        // failWith runs after the mux lock is released and takes the state lock on its own.
        failWith(QStringLiteral("cannot write the movie: %1").arg(ff::errorString(err)));
        return false;
    }
    return true;
}

void AssetWriter::failWith(const QString& why) {
    std::lock_guard lock(stateMutex_);
    // Only a writing writer can fail here, so the first error is kept and a cancel or completion
    // is not overwritten.
    if (status_ != Status::writing) return;
    status_ = Status::failed;
    error_ = why;
    // Waking lets each pump's block run, find its append refused, and stop.
    wakeReadyLocked();
}

bool AssetWriter::removeTemporaryFile() {
    if (temporaryPath_.isEmpty()) return true;
    // A file that is already gone counts as removed. The path is cleared either way, so later
    // calls do not try again.
    const bool removed = ::unlink(QFile::encodeName(temporaryPath_).constData()) == 0 || errno == ENOENT;
    temporaryPath_.clear();
    return removed;
}

void AssetWriter::finishWritingWithCompletionHandler(std::function<void()> handler) {
    // The handler runs even if the writer was not writing when this started; the status then stays
    // as it was.
    runInBackground([self = shared_from_this(), handler = std::move(handler)] {
        if (self->status() == Status::writing) {
            QString why;
            // Every input is flushed even after one fails, so each encoder is drained; only the
            // first error is kept.
            for (const auto& input : self->inputs_)
                if (!input->flush(*self) && why.isEmpty())
                    why = QStringLiteral("cannot finish %1").arg(input->description());
            {
                std::lock_guard mux(self->muxMutex_);
                if (self->out_) {
                    int err = av_write_trailer(self->out_.get());
                    if (err < 0 && why.isEmpty())
                        why = QStringLiteral("cannot complete the movie: %1").arg(ff::errorString(err));
                    // A write that failed in the buffer's last flush shows only here.
                    if (why.isEmpty() && self->out_->pb) {
                        avio_flush(self->out_->pb);
                        if (self->out_->pb->error < 0)
                            why = QStringLiteral("cannot complete the movie: %1")
                                      .arg(ff::errorString(self->out_->pb->error));
                    }
                    // avio_closep also sets pb to null before the context is freed.
                    err = avio_closep(&self->out_->pb);
                    if (err < 0 && why.isEmpty())
                        why = QStringLiteral("cannot complete the movie: %1").arg(ff::errorString(err));
                    self->out_.reset();
                } else if (why.isEmpty()) {
                    why = QStringLiteral("the movie was closed");
                }
                bool moveFailed = false;
                // The rename is tried only if everything before it succeeded; on POSIX it replaces
                // any file already at the output path.
                if (why.isEmpty() && std::rename(QFile::encodeName(self->temporaryPath_).constData(),
                                                 QFile::encodeName(self->path_).constData()) != 0) {
                    moveFailed = true;
                    why = QStringLiteral("cannot put the movie at %1: %2")
                              .arg(self->path_, QString::fromLocal8Bit(std::strerror(errno)));
                }
                if (why.isEmpty()) {
                    // Clearing the temporary path keeps the destructor and later removals away
                    // from the movie just moved into place.
                    self->temporaryPath_.clear();
                } else {
                    const QString left = self->temporaryPath_;
                    // A folder that refuses the rename may refuse the removal too: then the
                    // message says where the finished movie is, and a later start removes it.
                    if (!self->removeTemporaryFile() && moveFailed)
                        why += QStringLiteral(" (the finished movie is left at %1)").arg(left);
                }
            }
            std::lock_guard lock(self->stateMutex_);
            // A cancel or failure recorded while finishing keeps its status; only a writer still
            // writing becomes completed or failed.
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
        // Closing under the mux lock waits for any write in progress, and every later writePacket
        // finds no output.
        std::lock_guard mux(muxMutex_);
        out_.reset();
        removeTemporaryFile();
    }
    std::lock_guard lock(stateMutex_);
    // A completed or failed writer keeps its status; the wake lets the pumps' blocks run and see
    // their appends refused.
    if (status_ == Status::unknown || status_ == Status::writing) status_ = Status::cancelled;
    wakeReadyLocked();
}

} // namespace kanvo
