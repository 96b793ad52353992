// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FFmpeg.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace kanvo::ff {

// Re-encodes an audio track QuickTime movies cannot carry as AAC: stored packets are
// decoded, resampled to the encoder's format into a FIFO, and encoded in whole encoder
// frames; the tail is drained at the end.
class AudioTranscoder {
public:
    // Adds the AAC stream to `out` for a source with the given parameters and time base;
    // call before the header is written. Empty with *error on failure.
    static std::unique_ptr<AudioTranscoder> open(const AVCodecParameters& source, AVRational sourceTimeBase,
                                                 AVFormatContext* out, QString* error);

    AVStream* stream() const { return stream_; }
    // One stored packet, its times in the source time base counted from the movie's start.
    // A packet the decoder refuses is skipped (damaged audio); false on a failure that
    // loses the track.
    bool append(const AVPacket& stored, std::int64_t pts, std::int64_t dts, const PacketSink& write);
    // What the resampler still holds, the FIFO's last samples, then the encoder's tail.
    bool flush(const PacketSink& write);

private:
    AudioTranscoder() = default;
    bool resample(AVFrame* decoded); // nullptr: the resampler's tail
    // Encodes whole frames from the FIFO; at the end (`final`) also the last partial one.
    bool drainFifo(bool final, const PacketSink& write);
    int frameSize() const;

    CodecContext decoder_;
    CodecContext encoder_;
    Swr resampler_;
    AudioFifo fifo_;
    AVRational sourceTimeBase_{1, 1};
    std::int64_t nextPts_ = AV_NOPTS_VALUE;
    Frame decoded_ = makeFrame();
    Packet packet_ = makePacket();
    AVStream* stream_ = nullptr;
};

} // namespace kanvo::ff
