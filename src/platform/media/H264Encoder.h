// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FFmpeg.h"
#include "MediaTime.h"
#include "PixelBuffer.h"
#include "SampleBuffer.h"
#include "Scaler.h"

#include <QString>

#include <cstdint>
#include <limits>
#include <memory>

namespace kanvo::ff {

// Encodes packed ARGB frames as H.264 into a new video stream of a movie being written,
// at the exact size of the decoded source frames (4:4:4 for odd sizes, which 4:2:0 cannot
// describe), with the source's colour description, frame rate and display matrix.
class H264Encoder {
public:
    // The largest constant-quality value (x264's CRF; 0 is lossless).
    static constexpr int kWorstQuality = 51;
    // Adds the stream to `out`; call before the header is written. `constantQuality`: x264's
    // CRF, 0 to kWorstQuality; below 0, the encoder's default. Empty with *error on failure.
    static std::unique_ptr<H264Encoder> open(const FormatDescription& decodedFormat, AVFormatContext* out,
                                             int constantQuality, QString* error);
    // A fresh encoder, with the same settings, for the stream an earlier one made (after the
    // header): its first frame is a key frame that needs nothing before it. Fails when its
    // stream headers differ from the stream's.
    static std::unique_ptr<H264Encoder> reopen(const FormatDescription& decodedFormat, AVStream* stream,
                                               int constantQuality, QString* error);

    AVStream* stream() const { return stream_; }
    // The unit of the packets' times before they go to the stream.
    AVRational timeBase() const { return encoder_ ? encoder_->time_base : AVRational{1, 1}; }
    // Sees every packet, in timeBase(), before it is written; false stops the encoding.
    void setObserver(PacketSink observe) { observe_ = std::move(observe); }
    // Converts and encodes one frame presented at `time` (from the movie's start).
    bool encode(const PixelBuffer& image, const MediaTime& time, const PacketSink& write);
    // Drains the encoder at the end of the movie.
    bool flush(const PacketSink& write);

private:
    H264Encoder() = default;
    static std::unique_ptr<H264Encoder> make(const FormatDescription& format, AVFormatContext* out,
                                             AVStream* existing, int constantQuality, QString* error);

    CodecContext encoder_;
    AVStream* stream_ = nullptr;
    Scaler scaler_;
    Packet packet_ = makePacket();
    std::int64_t lastPts_ = std::numeric_limits<std::int64_t>::min();
    PacketSink observe_;
};

} // namespace kanvo::ff
