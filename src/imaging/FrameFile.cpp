// SPDX-License-Identifier: GPL-3.0-or-later
#include "FrameFile.h"

#include "Files.h"
#include "FrameConversions.h"
#include "Watermark.h"

#include <QFile>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo {

namespace {

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "pixel layout assumes a little-endian machine");

const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// A stored deflate block holds at most this many bytes.
constexpr std::size_t kStoredBlock = 65535;

std::uint8_t* putBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
    return p + 4;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A whole chunk whose data is already in place after its length and type.
std::uint8_t* finishChunk(std::uint8_t* chunk, std::uint32_t length) {
    putBigEndian32(chunk, length);
    const std::uint32_t crc = std::uint32_t(crc32(0, chunk + 4, uInt(length + 4)));
    return putBigEndian32(chunk + 8 + length, crc);
}

// The red, green and blue bytes of a row of QImage::Format_RGB32 pixels.
void packRow(const std::uint32_t* __restrict s, std::uint8_t* __restrict d, std::size_t width) {
    // Four bytes stored per pixel, the fourth overwritten by the next pixel; the last pixel
    // alone, so nothing lands past the row.
    for (std::size_t x = 0; x + 1 < width; ++x)
        store32(d + 3 * x, __builtin_bswap32(s[x]) >> 8);
    const std::uint32_t v = s[width - 1];
    std::uint8_t* last = d + 3 * (width - 1);
    last[0] = std::uint8_t(v >> 16);
    last[1] = std::uint8_t(v >> 8);
    last[2] = std::uint8_t(v);
}

// Frame pixels (bytes alpha, red, green, blue; alpha 255) from a row of red, green, blue.
void expandRow(const std::uint8_t* __restrict s, std::uint8_t* __restrict d, std::size_t width) {
    for (std::size_t x = 0; x + 1 < width; ++x)
        store32(d + 4 * x, load32(s + 3 * x) << 8 | 0xff);
    const std::uint8_t* last = s + 3 * (width - 1);
    std::uint8_t* out = d + 4 * (width - 1);
    out[0] = 0xff;
    out[1] = last[0];
    out[2] = last[1];
    out[3] = last[2];
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return std::uint8_t(pb <= pc ? b : c);
}

// Undoes a row's filter in place; `prior` is the row above, already unfiltered (zeros above
// the first row). Three bytes per pixel. False for an unknown filter type.
bool unfilterRow(std::uint8_t type, std::uint8_t* __restrict row, const std::uint8_t* __restrict prior,
                 std::size_t n) {
    constexpr std::size_t bpp = 3;
    switch (type) {
    case 0:
        return true;
    case 1:
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = std::uint8_t(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            row[i] = std::uint8_t(row[i] + prior[i]);
        return true;
    case 3:
        for (std::size_t i = 0; i < bpp; ++i)
            row[i] = std::uint8_t(row[i] + prior[i] / 2);
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = std::uint8_t(row[i] + (row[i - bpp] + prior[i]) / 2);
        return true;
    case 4:
        for (std::size_t i = 0; i < bpp; ++i)
            row[i] = std::uint8_t(row[i] + prior[i]);
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = std::uint8_t(row[i] + paeth(row[i - bpp], prior[i], prior[i - bpp]));
        return true;
    }
    return false;
}

// Reads a whole regular file into `bytes`, reusing its memory. Not a FIFO or device, which
// could block.
bool readRegularFile(const QString& path, std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (ok) {
        bytes.resize(std::size_t(st.st_size));
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += std::size_t(n);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

void FrameFile::FreeDecompressor::operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
}

FrameFile::FrameFile() = default;
FrameFile::~FrameFile() = default;

bool FrameFile::quickPng(const QImage& picture, QByteArray& png) {
    // The buffer keeps its memory from frame to frame: only a failure empties it.
    const auto fail = [&png] {
        png.clear();
        return false;
    };
    if (picture.isNull()) return fail();
    const QImage rgb =
        picture.format() == QImage::Format_RGB32 ? picture : picture.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull()) return fail();
    const std::size_t width = std::size_t(rgb.width()), height = std::size_t(rgb.height());
    // Each row is its filter byte (none) and the red, green, blue bytes of its pixels, cut
    // into stored blocks of a 5-byte header each.
    const std::size_t rowBytes = 1 + 3 * width;
    const std::size_t blocksPerRow = (rowBytes + kStoredBlock - 1) / kStoredBlock;
    const std::size_t rowSpan = rowBytes + 5 * blocksPerRow;
    if (height > (std::numeric_limits<std::int32_t>::max() - 6) / rowSpan) return fail();
    const std::size_t zlibBytes = 2 + height * rowSpan + 4;

    const std::size_t total = 8 + (12 + 13) + (12 + zlibBytes) + 12;
    png.resize(qsizetype(total));
    auto* const start = reinterpret_cast<std::uint8_t*>(png.data());
    std::memcpy(start, kSignature, 8);

    std::uint8_t* p = start + 8;
    std::memcpy(p + 4, "IHDR", 4);
    std::uint8_t* header = putBigEndian32(putBigEndian32(p + 8, std::uint32_t(width)), std::uint32_t(height));
    const std::uint8_t rest[5] = {8, 2, 0, 0, 0}; // 8 bits, RGB, deflate, adaptive filters, no interlace
    std::memcpy(header, rest, 5);
    p = finishChunk(p, 13);

    std::uint8_t* const idat = p;
    std::memcpy(idat + 4, "IDAT", 4);
    std::uint8_t* z = idat + 8;
    *z++ = 0x78; // deflate with a 32 KiB window
    *z++ = 0x01; // no preset dictionary, fastest; 0x7801 is a multiple of 31
    uLong adler = adler32(0, nullptr, 0);
    // A row that fits one block is packed in place; a longer one is packed aside and cut.
    std::vector<std::uint8_t> wide(blocksPerRow > 1 ? rowBytes : 0);
    for (std::size_t y = 0; y < height; ++y) {
        const bool lastRow = y + 1 == height;
        const auto* s = reinterpret_cast<const std::uint32_t*>(rgb.constScanLine(int(y)));
        std::uint8_t* row = blocksPerRow > 1 ? wide.data() : z + 5;
        row[0] = 0; // filter type none
        packRow(s, row + 1, width);
        adler = adler32(adler, row, uInt(rowBytes));
        for (std::size_t at = 0; at < rowBytes; at += kStoredBlock) {
            const std::size_t n = std::min(kStoredBlock, rowBytes - at);
            z[0] = lastRow && at + n == rowBytes ? 1 : 0; // the final flag; stored block type
            z[1] = std::uint8_t(n);
            z[2] = std::uint8_t(n >> 8);
            z[3] = std::uint8_t(~n);
            z[4] = std::uint8_t(~n >> 8);
            if (blocksPerRow > 1) std::memcpy(z + 5, row + at, n);
            z += 5 + n;
        }
    }
    putBigEndian32(z, std::uint32_t(adler));
    p = finishChunk(idat, std::uint32_t(zlibBytes));

    std::memcpy(p + 4, "IEND", 4);
    p = finishChunk(p, 0);
    Q_ASSERT(p == start + total);
    return true;
}

bool FrameFile::write(const QImage& picture, const QString& path) {
    lastError_.clear();
    if (!quickPng(picture, png_)) {
        lastError_ = picture.isNull() ? QStringLiteral("empty picture")
                                      : QStringLiteral("a %1x%2 picture is too large for a PNG file")
                                            .arg(picture.width())
                                            .arg(picture.height());
        return false;
    }
    // Every byte is checked: a frame cut short by a full disk is a failure.
    return writeFileAtomically(path, png_, &lastError_);
}

bool FrameFile::draw(const QString& path, PixelBuffer& buffer) {
    if (drawExact(path, buffer)) return true;
    const std::optional<QImage> picture = Watermark::readImage(path);
    if (!picture || picture->isNull()) return false;
    FrameConversions::drawImage(*picture, buffer);
    return true;
}

// The fast road of draw(): a PNG of exactly the buffer's size, 8-bit RGB, not interlaced,
// without transparency or a stored orientation, every chunk's checksum right. False, with
// the buffer untouched, for anything else.
bool FrameFile::drawExact(const QString& path, PixelBuffer& buffer) {
    if (!readRegularFile(path, file_)) return false;
    std::uint8_t* const data = file_.data();
    const std::size_t size = file_.size();
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return false;

    const std::size_t width = std::size_t(buffer.width()), height = std::size_t(buffer.height());
    bool header = false, end = false;
    std::size_t firstData = 0, streamBytes = 0;
    for (std::size_t at = 8; !end;) {
        if (size - at < 12) return false;
        const std::size_t length = bigEndian32(data + at);
        if (length > size - at - 12) return false;
        const std::uint8_t* type = data + at + 4;
        std::uint8_t* body = data + at + 8;
        if (std::uint32_t(crc32(0, type, uInt(length + 4))) != bigEndian32(body + length)) return false;
        const bool critical = !(type[0] & 0x20);
        if (std::memcmp(type, "IHDR", 4) == 0) {
            static const std::uint8_t plain[5] = {8, 2, 0, 0, 0}; // 8 bits, RGB, no interlace
            if (header || length != 13 || bigEndian32(body) != width || bigEndian32(body + 4) != height ||
                std::memcmp(body + 8, plain, 5) != 0)
                return false;
            header = true;
        } else if (!header) {
            return false;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The image data of all IDAT chunks is gathered behind the first one's, in place:
            // the checksums of the chunks it moves over are already checked.
            if (streamBytes == 0)
                firstData = std::size_t(body - data);
            else
                std::memmove(data + firstData + streamBytes, body, length);
            streamBytes += length;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            end = true;
        } else if (critical || std::memcmp(type, "tRNS", 4) == 0 || std::memcmp(type, "eXIf", 4) == 0) {
            // A palette, transparency or orientation: the general reader handles those.
            return false;
        }
        at += 12 + length;
    }
    if (streamBytes == 0) return false;

    const std::size_t rowBytes = 1 + 3 * width;
    rows_.resize(rowBytes * height);
    if (!inflater_) inflater_.reset(libdeflate_alloc_decompressor());
    if (!inflater_) return false;
    std::size_t produced = 0;
    if (libdeflate_zlib_decompress(inflater_.get(), data + firstData, streamBytes, rows_.data(), rows_.size(),
                                   &produced) != LIBDEFLATE_SUCCESS ||
        produced != rows_.size())
        return false;

    // Every filter is undone before the first pixel lands, so a bad row leaves the buffer as it was.
    zeros_.assign(rowBytes - 1, 0);
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = rows_.data() + rowBytes * y;
        const std::uint8_t* prior = y ? row - rowBytes + 1 : zeros_.data();
        if (!unfilterRow(row[0], row + 1, prior, rowBytes - 1)) return false;
    }
    for (std::size_t y = 0; y < height; ++y)
        expandRow(rows_.data() + rowBytes * y + 1, buffer.row(int(y)), width);
    return true;
}

} // namespace kanvo
