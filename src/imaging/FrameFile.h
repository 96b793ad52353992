// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The scratch picture file through which a movie's frames pass to the style tool and back.
// It is written once and read once per frame, so both directions are built for speed: the
// frame is written as an uncompressed PNG, and the tool's PNG is decoded straight into the
// frame's pixel buffer. The working memory is kept from one frame to the next.

#include "media/PixelBuffer.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_decompressor;

namespace kanvo {

class FrameFile {
public:
    FrameFile();
    ~FrameFile();
    FrameFile(const FrameFile&) = delete;
    FrameFile& operator=(const FrameFile&) = delete;

    // Writes an opaque picture (alpha is dropped) as a PNG file (quickPng()), replacing any
    // file at `path` only once every byte is written. False when it could not be written;
    // lastError() then says why.
    bool write(const QImage& picture, const QString& path);
    // Draws the picture file at `path` into the buffer as FrameConversions::drawImage() with
    // Watermark::readImage() would. An opaque 8-bit RGB PNG of the buffer's size (what the
    // style tool writes) is decoded straight into the buffer's rows; any other file takes
    // that slower road. False, with the buffer untouched, when the file cannot be read.
    bool draw(const QString& path, PixelBuffer& buffer);
    // Only draw()'s fast road: an opaque 8-bit RGB PNG of exactly the buffer's size, every
    // checksum right, decoded straight into the buffer. False, with the buffer untouched, for
    // anything else.
    bool drawExact(const QString& path, PixelBuffer& buffer);
    QString lastError() const { return lastError_; }

    // The picture as an 8-bit RGB PNG whose rows are unfiltered and stored in the zlib
    // stream without compression: written and read at the speed of a copy. False, with
    // `png` empty, for an empty picture or one too large for a PNG chunk.
    static bool quickPng(const QImage& picture, QByteArray& png);

private:
    struct FreeDecompressor {
        void operator()(libdeflate_decompressor* d) const;
    };

    QByteArray png_;                  // the file being written
    std::vector<std::uint8_t> file_;  // the file being read; its image data is gathered in place
    std::vector<std::uint8_t> rows_;  // the decompressed rows, each with its filter byte
    std::vector<std::uint8_t> zeros_; // the row above the first
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater_;
    QString lastError_;
};

} // namespace kanvo
