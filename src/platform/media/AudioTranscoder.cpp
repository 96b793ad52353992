// SPDX-License-Identifier: GPL-3.0-or-later
#include "AudioTranscoder.h"

#include <algorithm>
#include <cstdlib>

namespace kanvo::ff {

std::unique_ptr<AudioTranscoder> AudioTranscoder::open(const AVCodecParameters& src,
                                                       AVRational sourceTimeBase, AVFormatContext* out,
                                                       QString* error) {
    const QString name = ff::codecName(src.codec_id);
    const AVCodec* decoder = avcodec_find_decoder(src.codec_id);
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    std::unique_ptr<AudioTranscoder> self(new AudioTranscoder);
    // decoded_ and packet_ are allocated by member initialisers, so checking them here turns an
    // allocation failure into an error before any codec context is made.
    if (!decoder || !aac || !self->decoded_ || !self->packet_) {
        *error = QStringLiteral("cannot re-encode %1 audio as AAC").arg(name);
        return nullptr;
    }
    self->sourceTimeBase_ = sourceTimeBase;
    self->decoder_.reset(avcodec_alloc_context3(decoder));
    self->encoder_.reset(avcodec_alloc_context3(aac));
    AVCodecContext* d = self->decoder_.get();
    AVCodecContext* e = self->encoder_.get();
    if (!d || !e || avcodec_parameters_to_context(d, &src) < 0) {
        *error = QStringLiteral("out of memory");
        return nullptr;
    }
    // Telling the decoder the packets' unit makes best_effort_timestamp come out in
    // sourceTimeBase_, which resample() later rescales into encoder samples.
    d->pkt_timebase = sourceTimeBase;
    int err = avcodec_open2(d, decoder, nullptr);
    if (err < 0) {
        *error = QStringLiteral("cannot decode %1 audio: %2").arg(name, errorString(err));
        return nullptr;
    }
    // An unknown or zero source rate falls back to 48000 Hz before the nearest supported AAC rate
    // is chosen.
    int rate = d->sample_rate > 0 ? d->sample_rate : 48000;
    // The closest listed rate wins and ties keep the earlier entry: with 44100 and 48000 listed, a
    // 46000 Hz source gives |−1900| against |2000|, so 44100.
    if (aac->supported_samplerates) {
        int best = aac->supported_samplerates[0];
        for (const int* r = aac->supported_samplerates; *r; ++r)
            if (std::abs(*r - rate) < std::abs(best - rate)) best = *r;
        rate = best;
    }
    e->sample_rate = rate;
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Layouts with more than eight channels or a non-native order get the default layout for at
    // most eight channels; for example, ten channels become the default eight-channel layout.
    const int channels = d->ch_layout.nb_channels > 0 ? d->ch_layout.nb_channels : 2;
    if (channels <= 8 && d->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        av_channel_layout_copy(&e->ch_layout, &d->ch_layout);
    else
        av_channel_layout_default(&e->ch_layout, std::min(channels, 8));
    // One tick per sample, so nextPts_ and every frame's pts count samples at the output rate.
    e->time_base = AVRational{1, rate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    err = avcodec_open2(e, aac, nullptr);
    if (err < 0) {
        *error = QStringLiteral("cannot open the AAC encoder: %1").arg(errorString(err));
        return nullptr;
    }
    // The FIFO starts with room for at least one encoder frame (1024 samples when frame_size is
    // 0).
    self->fifo_.reset(
        av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, std::max(e->frame_size, 1024)));
    AVStream* stream = avformat_new_stream(out, nullptr);
    if (!self->fifo_ || !stream || avcodec_parameters_from_context(stream->codecpar, e) < 0) {
        *error = QStringLiteral("cannot add an audio track");
        return nullptr;
    }
    // encodeFrame() rescales packet times from the encoder's time base to whatever
    // stream->time_base holds when each packet is written.
    stream->time_base = e->time_base;
    self->stream_ = stream;
    return self;
}

int AudioTranscoder::frameSize() const {
    // A frame_size of 0 means the encoder accepts any frame length; 1024-sample chunks are used
    // then.
    return encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
}

bool AudioTranscoder::append(const AVPacket& stored, std::int64_t pts, std::int64_t dts,
                             const PacketSink& write) {
    // A new reference to the stored data gets the caller's times, leaving the stored packet's own
    // times untouched.
    Packet p = makePacket();
    if (!p || av_packet_ref(p.get(), &stored) < 0) return false;
    p->pts = pts;
    p->dts = dts;
    if (avcodec_send_packet(decoder_.get(), p.get()) < 0) return true; // damaged audio is skipped
    for (;;) {
        const int err = avcodec_receive_frame(decoder_.get(), decoded_.get());
        // EAGAIN means the decoder wants the next packet, so the loop ends with success and waits
        // for the next append().
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
        if (err < 0) continue;
        const bool ok = resample(decoded_.get());
        av_frame_unref(decoded_.get());
        // Each decoded frame goes into the FIFO at once, and every whole encoder frame it
        // completes is encoded before the next frame is received.
        if (!ok || !drainFifo(false, write)) return false;
    }
    return true;
}

bool AudioTranscoder::resample(AVFrame* decoded) {
    AVCodecContext* e = encoder_.get();
    if (decoded) {
        // The resampler is built from the first decoded frame, since its format, layout and rate
        // are known only after decoding.
        if (!resampler_) {
            SwrContext* s = nullptr;
            if (swr_alloc_set_opts2(&s, &e->ch_layout, e->sample_fmt, e->sample_rate, &decoded->ch_layout,
                                    static_cast<AVSampleFormat>(decoded->format), decoded->sample_rate, 0,
                                    nullptr) < 0 ||
                swr_init(s) < 0) {
                swr_free(&s);
                return false;
            }
            resampler_.reset(s);
        }
        // Only the first frame's time is used: 90000 in 1/90000 at 48000 Hz gives 48000, and
        // drainFifo() then advances by sample counts.
        if (nextPts_ == AV_NOPTS_VALUE) {
            const std::int64_t ts = decoded->best_effort_timestamp;
            nextPts_ = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, sourceTimeBase_, e->time_base);
        }
    } else if (!resampler_) {
        return true; // nothing was ever decoded
    }
    const int inSamples = decoded ? decoded->nb_samples : 0;
    // With no input this is what the resampler still holds; a room of 0 means there is nothing to
    // convert.
    const int room = swr_get_out_samples(resampler_.get(), inSamples);
    if (room < 0) return false;
    if (room == 0) return true;
    uint8_t** buffers = nullptr;
    if (av_samples_alloc_array_and_samples(&buffers, nullptr, e->ch_layout.nb_channels, room, e->sample_fmt,
                                           0) < 0)
        return false;
    // Null input with zero samples asks the resampler to give out its buffered tail.
    const int got =
        swr_convert(resampler_.get(), buffers, room,
                    decoded ? const_cast<const uint8_t**>(decoded->extended_data) : nullptr, inSamples);
    const bool ok =
        got <= 0 || av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(buffers), got) == got;
    // buffers[0] owns one allocation shared by all planes, freed before the array of plane
    // pointers.
    av_freep(&buffers[0]);
    av_freep(&buffers);
    return ok;
}

bool AudioTranscoder::drainFifo(bool final, const PacketSink& write) {
    AVCodecContext* e = encoder_.get();
    const int size = frameSize();
    for (;;) {
        const int available = av_audio_fifo_size(fifo_.get());
        // With a frame size of 1024 and 2500 samples, two frames are encoded and 452 samples wait;
        // when final, those 452 form one short last frame.
        if (available == 0 || (!final && available < size)) return true;
        const int n = std::min(size, available);
        Frame out = makeFrame();
        if (!out) return false;
        out->nb_samples = n;
        out->format = e->sample_fmt;
        out->sample_rate = e->sample_rate;
        av_channel_layout_copy(&out->ch_layout, &e->ch_layout);
        if (av_frame_get_buffer(out.get(), 0) < 0) return false;
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(out->data), n) != n) return false;
        out->pts = nextPts_ == AV_NOPTS_VALUE ? 0 : nextPts_;
        nextPts_ = out->pts + n;
        if (!encodeFrame(e, stream_, out.get(), packet_.get(), write)) return false;
    }
}

bool AudioTranscoder::flush(const PacketSink& write) {
    // Order matters: the resampler's tail must reach the FIFO before the last partial frame, and
    // only then is the encoder drained with nullptr.
    if (!resample(nullptr)) return false;
    if (!drainFifo(true, write)) return false;
    return encodeFrame(encoder_.get(), stream_, nullptr, packet_.get(), write);
}

} // namespace kanvo::ff
