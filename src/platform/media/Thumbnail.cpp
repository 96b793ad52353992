// SPDX-License-Identifier: GPL-3.0-or-later
#include "Thumbnail.h"

#include "FFmpeg.h"
#include "PixelBuffer.h"
#include "Scaler.h"

#include <QTransform>

#include <cmath>

namespace kanvo {

namespace {

// How many packets of the file are read at most while looking for a frame that decodes.
constexpr int kMaxPackets = 4096;

// Fits the frame inside maxSide × maxSide, keeping its aspect ratio. For example, 1920×1080 with
// maxSide 64 gives s = min(64/1920, 64/1080) ≈ 0.0333, so the picture becomes 64×36.
std::optional<QImage> toImage(const AVFrame* frame, int maxSide) {
    int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return std::nullopt;
    // A maxSide of zero or less means no limit.
    if (maxSide > 0 && (w > maxSide || h > maxSide)) {
        const double s = std::min(double(maxSide) / w, double(maxSide) / h);
        // A very thin picture still keeps at least one pixel on each side.
        w = std::max(1, int(std::lround(w * s)));
        h = std::max(1, int(std::lround(h * s)));
    }
    ff::Scaler scaler;
    if (!scaler.setUp(ff::Scaler::fromFrame(*frame, w, h, AV_PIX_FMT_RGB32, SWS_BICUBIC)))
        return std::nullopt;
    // The converter may write a little past the last pixel, so it writes into a padded
    // buffer and the picture is copied out of it.
    PixelBufferRef pixels = PixelBuffer::create(w, h);
    if (!pixels) return std::nullopt;
    // RGB32 is packed into one plane, so only the first pointer and stride are used.
    uint8_t* dst[4] = {pixels->baseAddress(), nullptr, nullptr, nullptr};
    int dstStride[4] = {int(pixels->bytesPerRow()), 0, 0, 0};
    if (!scaler.scale(frame->data, frame->linesize, dst, dstStride)) return std::nullopt;
    // copy() detaches the image from the pixel buffer, which is freed when this function returns.
    QImage image =
        QImage(pixels->baseAddress(), w, h, qsizetype(pixels->bytesPerRow()), QImage::Format_RGB32).copy();
    if (image.isNull()) return std::nullopt;
    return image;
}

} // namespace

std::optional<QImage> movieThumbnail(const QString& path, int maxSide) {
    QString error;
    ff::InputContext input = ff::openInput(path, &error);
    if (!input) return std::nullopt;

    int index = -1;
    // Takes the first video stream that is not an attached picture, such as cover art.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* s = input->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            index = int(i);
            break;
        }
    }
    if (index < 0) return std::nullopt;
    AVStream* stream = input->streams[index];
    // Discarding the other streams lets the demuxer drop their packets. The index check below
    // still filters whatever arrives.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (int(i) != index) input->streams[i]->discard = AVDISCARD_ALL;

    ff::CodecContext decoder = ff::openDecoder(stream, &error, 1);
    if (!decoder) return std::nullopt;

    ff::Packet packet = ff::makePacket();
    ff::Frame frame = ff::makeFrame();
    if (!packet || !frame) return std::nullopt;

    bool flushing = false;
    // Each turn first asks the decoder for a frame. EAGAIN means it needs more input. Only packets
    // actually read count toward kMaxPackets. At end of file a null packet starts the flush.
    for (int read = 0; read < kMaxPackets;) {
        int err = avcodec_receive_frame(decoder.get(), frame.get());
        if (err >= 0) break;
        // During the flush, EAGAIN and AVERROR_EOF also end the search with no picture.
        if (err != AVERROR(EAGAIN) || flushing) return std::nullopt;
        err = av_read_frame(input.get(), packet.get());
        if (err < 0) {
            flushing = true;
            avcodec_send_packet(decoder.get(), nullptr);
            continue;
        }
        ++read;
        if (packet->stream_index == index)
            avcodec_send_packet(decoder.get(), packet.get()); // bad packets are skipped
        av_packet_unref(packet.get());
    }
    // When kMaxPackets ran out before any frame decoded, the frame is still empty.
    if (!frame->data[0]) return std::nullopt;

    std::optional<QImage> image = toImage(frame.get(), maxSide);
    if (!image) return std::nullopt;

    if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        const double rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
        if (!std::isnan(rotation)) {
            // The matrix turns counter-clockwise; QTransform turns clockwise on screen.
            const int quarter = int(std::lround(-rotation / 90.0)) % 4;
            if (quarter != 0) *image = image->transformed(QTransform().rotate(quarter * 90.0));
        }
    }
    return image;
}

} // namespace kanvo
