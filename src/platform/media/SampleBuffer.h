// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One media sample as the reader hands it out and the writer takes it: its timing, the
// description of its format and either a decoded frame (PixelBuffer) or the stored packet.

#include "FFmpeg.h"
#include "MediaTime.h"
#include "PixelBuffer.h"

#include <QString>

#include <memory>
#include <vector>

namespace kanvo {

// Media type names of tracks, outputs and inputs.
inline const QString AVMediaTypeVideo = QStringLiteral("vide");
inline const QString AVMediaTypeAudio = QStringLiteral("soun");
inline const QString AVMediaTypeText = QStringLiteral("text");     // 3GPP timed text (mov_text)
inline const QString AVMediaTypeSubtitle = QStringLiteral("sbtl"); // other subtitle formats
inline const QString AVMediaTypeTimecode = QStringLiteral("tmcd");
inline const QString AVMediaTypeMetadata = QStringLiteral("meta");

// What a track's samples are: the stream's codec parameters, counted in the stream's time
// base. For decoded video (`decoded` true) width and height are those of the frames, whose
// pixels are 32-bit ARGB; the codec parameters are still the stored stream's (colour tags,
// aspect ratio).
struct FormatDescription {
    QString mediaType;
    std::shared_ptr<const AVCodecParameters> codecParameters;
    AVRational timeBase{1, 1};
    AVRational frameRate{0, 1}; // 0/1 when unknown
    int width = 0;
    int height = 0;
    bool decoded = false;
    std::vector<std::uint8_t> displayMatrix; // the 3x3 display matrix (36 bytes) or empty

    static std::shared_ptr<const AVCodecParameters> copyParameters(const AVCodecParameters* p) {
        AVCodecParameters* copy = avcodec_parameters_alloc();
        if (!copy || avcodec_parameters_copy(copy, p) < 0) {
            avcodec_parameters_free(&copy);
            return nullptr;
        }
        return std::shared_ptr<const AVCodecParameters>(copy, [](const AVCodecParameters* c) {
            auto* m = const_cast<AVCodecParameters*>(c);
            avcodec_parameters_free(&m);
        });
    }
};
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

class SampleBuffer {
public:
    SampleBuffer(int trackID, FormatDescriptionRef format) : trackID_(trackID), format_(std::move(format)) {}

    int trackID() const { return trackID_; }
    const FormatDescriptionRef& formatDescription() const { return format_; }

    MediaTime presentationTimeStamp() const { return pts_; }
    MediaTime decodeTimeStamp() const { return dts_; }
    MediaTime duration() const { return duration_; }
    void setTiming(MediaTime pts, MediaTime dts, MediaTime duration) {
        pts_ = pts;
        dts_ = dts;
        duration_ = duration;
    }

    // The decoded frame, for outputs that decode video; nullptr for stored samples.
    const PixelBufferRef& imageBuffer() const { return image_; }
    void setImageBuffer(PixelBufferRef image) { image_ = std::move(image); }

    // The stored packet (time stamps as read from the file), for pass-through outputs.
    const AVPacket* packet() const { return packet_.get(); }
    void setPacket(ff::Packet packet) { packet_ = std::move(packet); }

private:
    int trackID_;
    FormatDescriptionRef format_;
    MediaTime pts_;
    MediaTime dts_;
    MediaTime duration_;
    PixelBufferRef image_;
    ff::Packet packet_;
};
using SampleBufferPtr = std::unique_ptr<SampleBuffer>;

} // namespace kanvo
