// SPDX-License-Identifier: GPL-3.0-or-later
#include "FFmpeg.h"

#include "Files.h"

#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace kanvo::ff {

void quietLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (qEnvironmentVariableIsEmpty("KANVO_FFMPEG_VERBOSE")) av_log_set_level(AV_LOG_QUIET);
    });
}

InputContext openInput(const QString& path, QString* error) {
    quietLogging();
    // Only regular files: opening a FIFO would wait for a writer that may never come.
    if (!isRegularFile(path)) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2")
                         .arg(path, QFileInfo::exists(path) ? QStringLiteral("not a regular file")
                                                            : QStringLiteral("no such file"));
        return {};
    }
    AVFormatContext* raw = nullptr;
    // The path is always a plain file ("file:" keeps a colon in a name from reading as a
    // protocol), and only the QuickTime/MPEG-4 and MPEG demuxers may read it: a dropped
    // file must not be able to act as a playlist that pulls in other files or URLs.
    const QByteArray name = "file:" + QFile::encodeName(path);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kMovieDemuxers, 0);
    int err = avformat_open_input(&raw, name.constData(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0) {
        if (error) *error = QStringLiteral("cannot open %1: %2").arg(path, errorString(err));
        return {};
    }
    InputContext ctx(raw);
    err = avformat_find_stream_info(ctx.get(), nullptr);
    if (err < 0) {
        if (error) *error = QStringLiteral("cannot read the streams of %1: %2").arg(path, errorString(err));
        return {};
    }
    return ctx;
}

CodecContext openDecoder(const AVStream* stream, QString* error, int threads) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        if (error)
            *error = QStringLiteral("no decoder for %1")
                         .arg(QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id)));
        return {};
    }
    CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        if (error) *error = QStringLiteral("out of memory");
        return {};
    }
    int err = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
    if (err >= 0) {
        ctx->pkt_timebase = stream->time_base;
        ctx->thread_count = threads;
        err = avcodec_open2(ctx.get(), codec, nullptr);
    }
    if (err < 0) {
        if (error)
            *error = QStringLiteral("cannot open the %1 decoder: %2")
                         .arg(QString::fromUtf8(codec->name), errorString(err));
        return {};
    }
    return ctx;
}

bool encodeFrame(AVCodecContext* encoder, const AVStream* stream, const AVFrame* frame, AVPacket* scratch,
                 const PacketSink& write, const PacketSink& observe) {
    int err = avcodec_send_frame(encoder, frame);
    if (err < 0 && !(frame == nullptr && err == AVERROR_EOF)) return false;
    for (;;) {
        err = avcodec_receive_packet(encoder, scratch);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) return false;
        if (observe && !observe(scratch)) {
            av_packet_unref(scratch);
            return false;
        }
        av_packet_rescale_ts(scratch, encoder->time_base, stream->time_base);
        scratch->stream_index = stream->index;
        const bool ok = write(scratch);
        av_packet_unref(scratch);
        if (!ok) return false;
    }
}

} // namespace kanvo::ff
