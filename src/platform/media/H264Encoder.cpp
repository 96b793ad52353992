// SPDX-License-Identifier: GPL-3.0-or-later
#include "H264Encoder.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace kanvo::ff {

namespace {

// The encoder runs this many threads whatever the processor: x264's frame threads narrow
// its motion search by their number, so another count would give another stream. Four keep
// two to eight cores busy; a frame's time is the style tool's anyway.
constexpr int kEncoderThreads = 4;

// x264's routines, chosen from the processor's flags. Its AVX-512 routines let the stream
// depend on memory it never wrote: the same frames encoded twice in one process, or with
// fresh allocations filled with another byte, gave other streams (Debian's x264 0.164), while
// its AVX2 and plain routines give the same stream every time. So AVX2 is the widest it uses.
// Empty: x264's own choice (processors other than x86).
const char* x264Routines() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2"))
        return "AVX2,Cache64";
    if (__builtin_cpu_supports("avx")) return "AVX,Cache64";
    if (__builtin_cpu_supports("sse4.2")) return "SSE4.2,Cache64";
    if (__builtin_cpu_supports("ssse3")) return "SSSE3,Cache64";
    return "SSE2,Cache64";
#else
    return "";
#endif
}

} // namespace

std::unique_ptr<H264Encoder> H264Encoder::open(const FormatDescription& format, AVFormatContext* out,
                                               int constantQuality, QString* error) {
    return make(format, out, nullptr, constantQuality, error);
}

std::unique_ptr<H264Encoder> H264Encoder::reopen(const FormatDescription& format, AVStream* stream,
                                                 int constantQuality, QString* error) {
    if (!stream) {
        *error = QStringLiteral("no video track to go on with");
        return nullptr;
    }
    return make(format, nullptr, stream, constantQuality, error);
}

std::unique_ptr<H264Encoder> H264Encoder::make(const FormatDescription& format, AVFormatContext* out,
                                               AVStream* existing, int constantQuality, QString* error) {
    if (!format.decoded || format.width <= 0 || format.height <= 0 || !format.codecParameters) {
        *error = QStringLiteral("H.264 needs the format of decoded frames");
        return nullptr;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
        *error = QStringLiteral("no H.264 encoder");
        return nullptr;
    }
    std::unique_ptr<H264Encoder> self(new H264Encoder);
    self->encoder_.reset(avcodec_alloc_context3(codec));
    AVCodecContext* e = self->encoder_.get();
    if (!e || !self->packet_) {
        *error = QStringLiteral("out of memory");
        return nullptr;
    }
    const AVCodecParameters* src = format.codecParameters.get();
    e->width = format.width;
    e->height = format.height;
    // 4:2:0 cannot describe an odd width or height (its crop step is two pixels), so such
    // frames keep their exact size in 4:4:4.
    e->pix_fmt = (e->width % 2 == 0 && e->height % 2 == 0) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    e->time_base =
        format.timeBase.num > 0 && format.timeBase.den > 0 ? format.timeBase : AVRational{1, 90000};
    if (format.frameRate.num > 0 && format.frameRate.den > 0) e->framerate = format.frameRate;
    e->sample_aspect_ratio = src->sample_aspect_ratio;
    e->color_primaries = src->color_primaries;
    e->color_trc = src->color_trc;
    e->colorspace = src->color_space;
    e->color_range = AVCOL_RANGE_MPEG;
    // A stream whose headers are global keeps them in its track description, and a fresh
    // encoder for it must give the same ones.
    const bool globalHeader =
        existing ? existing->codecpar->extradata_size > 0 : (out->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    if (globalHeader) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Same frames, same stream: on every run and any number of cores.
    e->thread_count = kEncoderThreads;
    AVDictionary* options = nullptr;
    const QByteArray routines = QByteArray("asm=") + x264Routines();
    if (std::strcmp(codec->name, "libx264") == 0 && routines.size() > 4)
        av_dict_set(&options, "x264-params", routines.constData(), 0);
    if (constantQuality >= 0 && std::strcmp(codec->name, "libx264") == 0)
        av_dict_set_int(&options, "crf", std::min(constantQuality, kWorstQuality), 0);
    const int err = avcodec_open2(e, codec, &options);
    av_dict_free(&options);
    if (err < 0) {
        *error = QStringLiteral("cannot open the H.264 encoder for %1x%2: %3")
                     .arg(e->width)
                     .arg(e->height)
                     .arg(errorString(err));
        return nullptr;
    }
    if (existing) {
        const AVCodecParameters* p = existing->codecpar;
        if (e->extradata_size != p->extradata_size ||
            (p->extradata_size > 0 &&
             std::memcmp(e->extradata, p->extradata, size_t(p->extradata_size)) != 0)) {
            *error = QStringLiteral("the H.264 encoder gave other stream headers on its restart");
            return nullptr;
        }
        self->stream_ = existing;
        return self;
    }
    AVStream* stream = avformat_new_stream(out, nullptr);
    if (!stream || avcodec_parameters_from_context(stream->codecpar, e) < 0) {
        *error = QStringLiteral("cannot add a video track");
        return nullptr;
    }
    stream->time_base = e->time_base;
    stream->avg_frame_rate = e->framerate;
    stream->sample_aspect_ratio = e->sample_aspect_ratio;
    if (format.displayMatrix.size() == 9 * sizeof(int32_t)) {
        if (uint8_t* m =
                av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, format.displayMatrix.size()))
            std::memcpy(m, format.displayMatrix.data(), format.displayMatrix.size());
    }
    self->stream_ = stream;
    return self;
}

bool H264Encoder::encode(const PixelBuffer& image, const MediaTime& time, const PacketSink& write) {
    AVCodecContext* e = encoder_.get();
    ScalerShape shape;
    shape.srcWidth = image.width();
    shape.srcHeight = image.height();
    shape.srcFormat = AV_PIX_FMT_ARGB;
    shape.dstWidth = e->width;
    shape.dstHeight = e->height;
    shape.dstFormat = e->pix_fmt;
    shape.flags = SWS_BICUBIC;
    shape.srcColorspace = SWS_CS_DEFAULT;
    shape.srcFullRange = true;
    shape.dstColorspace = int(e->colorspace);
    shape.dstFullRange = false;
    if (!scaler_.setUp(shape)) return false;

    Frame frame = makeFrame();
    if (!frame) return false;
    frame->format = e->pix_fmt;
    frame->width = e->width;
    frame->height = e->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    const uint8_t* src[4] = {image.baseAddress(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(image.bytesPerRow()), 0, 0, 0};
    if (!scaler_.scale(src, srcStride, frame->data, frame->linesize)) return false;

    std::int64_t pts = ff::toUnits(time, e->time_base);
    if (pts == AV_NOPTS_VALUE) pts = lastPts_ == std::numeric_limits<std::int64_t>::min() ? 0 : lastPts_ + 1;
    if (pts <= lastPts_) pts = lastPts_ + 1; // the encoder needs strictly rising times
    lastPts_ = pts;
    frame->pts = pts;
    return encodeFrame(e, stream_, frame.get(), packet_.get(), write, observe_);
}

bool H264Encoder::flush(const PacketSink& write) {
    return encodeFrame(encoder_.get(), stream_, nullptr, packet_.get(), write, observe_);
}

} // namespace kanvo::ff
