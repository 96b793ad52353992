// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Owners for FFmpeg's C handles, and small helpers shared by the media classes.
// Every handle has exactly one owner: a std::unique_ptr with the handle's free function.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "MediaTime.h"

#include <QString>

#include <functional>
#include <memory>

namespace kanvo::ff {

struct InputContextDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputContextDeleter {
    void operator()(AVFormatContext* c) const {
        if (!c) return;
        if (c->oformat && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AudioFifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};

using InputContext = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Sws = std::unique_ptr<SwsContext, SwsDeleter>;
using Swr = std::unique_ptr<SwrContext, SwrDeleter>;
using AudioFifo = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using CodecParameters = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

inline Frame makeFrame() {
    return Frame(av_frame_alloc());
}
inline Packet makePacket() {
    return Packet(av_packet_alloc());
}

inline QString errorString(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

inline QString codecName(AVCodecID id) {
    return QString::fromUtf8(avcodec_get_name(id));
}

// A time in units of `tb`, or AV_NOPTS_VALUE for a time that is not a number.
inline std::int64_t toUnits(const MediaTime& t, AVRational tb) {
    return t.isNumeric() ? t.valueIn(tb.num, tb.den) : AV_NOPTS_VALUE;
}

// The demuxers movies are read with: QuickTime and MPEG-4 (mov, mp4, m4v, qt, m4a) and the
// MPEG program, transport and elementary streams (mpg).
inline constexpr const char* kMovieDemuxers = "mov,mpeg,mpegts,mpegvideo";

// Opens a file for demuxing and reads its stream information. Empty on failure, with the
// reason in *error. The file's own logging is kept quiet.
InputContext openInput(const QString& path, QString* error);

// A decoder opened for one stream (time base of the stream as packet time base).
CodecContext openDecoder(const AVStream* stream, QString* error, int threads = 0);

// Takes one encoded packet (stream index and times in the stream's time base set); false
// stops the encoding.
using PacketSink = std::function<bool(AVPacket*)>;

// Sends a frame (nullptr drains) to an encoder and hands every packet it gives to `write`,
// its times rescaled from the encoder's time base to the stream's. `scratch` is reused.
// `observe`, when set, sees each packet first, in the encoder's own time base.
bool encodeFrame(AVCodecContext* encoder, const AVStream* stream, const AVFrame* frame, AVPacket* scratch,
                 const PacketSink& write, const PacketSink& observe = nullptr);

// Keeps FFmpeg's console chatter to errors only (once per process).
void quietLogging();

} // namespace kanvo::ff
