// SPDX-License-Identifier: GPL-3.0-or-later
#include "buffertonsimage.h"

#include "Files.h"
#include "Watermark.h"

#include <QFile>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kanvo {

namespace {
// Bytes A,R,G,B read as a little-endian 32-bit word are 0xBBGGRRAA; swapped they are the
// 0xAARRGGBB word of a QImage pixel, and the other way round.
inline std::uint32_t swapped(std::uint32_t v) {
    // Reverses the four bytes, turning A,R,G,B buffer bytes into a QImage pixel word and back.
    return __builtin_bswap32(v);
}
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "pixel layout assumes a little-endian machine");

// A stored deflate block holds at most this many bytes.
constexpr std::size_t kStoredBlock = 65535;

// Returns the position just past the four bytes written, so calls can be chained as in the IHDR
// width and height.
std::uint8_t* putBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
    return p + 4;
}

// A whole chunk whose data is already in place after its length and type.
std::uint8_t* finishChunk(std::uint8_t* chunk, std::uint32_t length) {
    // `chunk` points at the length field. The CRC covers the type and data (length + 4 bytes from
    // chunk + 4) and is stored right after the data; the return value is where the next chunk
    // begins.
    putBigEndian32(chunk, length);
    const std::uint32_t crc = std::uint32_t(crc32(0, chunk + 4, uInt(length + 4)));
    return putBigEndian32(chunk + 8 + length, crc);
}
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The PNG Paeth predictor picks whichever neighbour is closest to a + b - c, preferring a and then
// b on ties. For example, a=10, b=20, c=15 gives p=15 and distances 5, 5 and 0, so c is returned.
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = int(a) + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes a row's filter in place; `prior` is the previous row, already unfiltered (zeros
// above the first row). Three bytes per pixel. False for an unknown filter type.
bool unfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t n) {
    // Three bytes a pixel because decodePlainPng admits only 8-bit RGB.
    constexpr std::size_t bpp = 3;
    switch (type) {
    case 0:
        return true;
    case 1:
        // Sub: the first pixel has no left neighbour (taken as 0), so its bytes stay as they are.
        for (std::size_t i = bpp; i < n; ++i)
            row[i] = std::uint8_t(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            row[i] = std::uint8_t(row[i] + prior[i]);
        return true;
    case 3:
        for (std::size_t i = 0; i < n; ++i)
            row[i] = std::uint8_t(row[i] + ((i >= bpp ? row[i - bpp] : 0) + prior[i]) / 2);
        return true;
    case 4:
        // With no left pixel, paeth(0, up, 0) always yields the upper byte.
        for (std::size_t i = 0; i < n; ++i)
            row[i] = std::uint8_t(
                row[i] + (i >= bpp ? paeth(row[i - bpp], prior[i], prior[i - bpp]) : paeth(0, prior[i], 0)));
        return true;
    }
    // Filter types above 4 are rejected, and the caller abandons the fast path.
    return false;
}

// Lets unique_ptr release the libdeflate decompressor on every return.
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The fast road of drawPictureFile(): a PNG of exactly the buffer's size, 8-bit RGB, not
// interlaced, without transparency or a stored orientation, every chunk's checksum right.
// False, with the buffer untouched, for anything else.
bool decodePlainPng(const QByteArray& file, PixelBuffer& buffer) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.constData());
    const std::size_t size = std::size_t(file.size());
    if (size < 8 || std::memcmp(data, signature, 8) != 0) return false;

    // The file must have exactly the buffer's dimensions; nothing is scaled here.
    const std::size_t width = std::size_t(buffer.width()), height = std::size_t(buffer.height());
    bool header = false, end = false;
    std::vector<std::pair<const std::uint8_t*, std::size_t>> idat;
    std::size_t idatBytes = 0;
    // Chunks are walked until IEND. Any malformed chunk returns false before the buffer is
    // touched.
    for (std::size_t at = 8; !end;) {
        // 12 bytes are the length, type and CRC. `at` never passes `size`, because each step is
        // bounded by the check below.
        if (size - at < 12) return false;
        const std::size_t length = bigEndian32(data + at);
        // Written as a subtraction so that a huge length cannot overflow `at + 12 + length`.
        if (length > size - at - 12) return false;
        const std::uint8_t* type = data + at + 4;
        const std::uint8_t* body = data + at + 8;
        if (std::uint32_t(crc32(0, type, uInt(length + 4))) != bigEndian32(body + length)) return false;
        // Bit 5 of the first type byte marks an ancillary chunk; uppercase types such as PLTE are
        // critical and unknown ones send the file to the general reader.
        const bool critical = !(type[0] & 0x20);
        if (std::memcmp(type, "IHDR", 4) == 0) {
            static const std::uint8_t plain[5] = {8, 2, 0, 0, 0}; // 8 bits, RGB, no interlace
            // A second IHDR, a length other than 13, another size, or any bit depth, colour type
            // or interlace other than plain RGB8 is refused.
            if (header || length != 13 || bigEndian32(body) != width || bigEndian32(body + 4) != height ||
                std::memcmp(body + 8, plain, 5) != 0)
                return false;
            header = true;
        } else if (!header) {
            return false;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // The pointers point into `file`, which stays alive for the whole call.
            idat.emplace_back(body, length);
            idatBytes += length;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            end = true;
        } else if (critical || std::memcmp(type, "tRNS", 4) == 0 || std::memcmp(type, "eXIf", 4) == 0) {
            // A palette, transparency or orientation: the general reader handles those.
            return false;
        }
        at += 12 + length;
    }
    if (idat.empty()) return false;

    QByteArray joined;
    const std::uint8_t* stream = idat.front().first;
    // The zlib stream may span several IDAT chunks; a single chunk is inflated straight from the
    // file bytes, and several are first joined into one contiguous stream.
    if (idat.size() > 1) {
        joined.resize(qsizetype(idatBytes));
        auto* p = reinterpret_cast<std::uint8_t*>(joined.data());
        for (const auto& [part, n] : idat)
            p = static_cast<std::uint8_t*>(std::memcpy(p, part, n)) + n;
        stream = reinterpret_cast<const std::uint8_t*>(joined.constData());
    }
    // One filter byte and three bytes a pixel per row; a width of 100 gives 301.
    const std::size_t rowBytes = 1 + 3 * width;
    std::vector<std::uint8_t> raw(rowBytes * height);
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return false;
    std::size_t produced = 0;
    // The stream must fill `raw` exactly: a shorter one fails the size check, and a longer one
    // makes libdeflate report a failure.
    if (libdeflate_zlib_decompress(inflater.get(), stream, idatBytes, raw.data(), raw.size(), &produced) !=
            LIBDEFLATE_SUCCESS ||
        produced != raw.size())
        return false;

    // Every filter is undone before the first pixel lands, so a bad row leaves the buffer as it was.
    const std::vector<std::uint8_t> zeros(rowBytes - 1, 0);
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = raw.data() + rowBytes * y;
        // `row` is at the filter byte, so `row - rowBytes + 1` is the previous row's pixel data.
        const std::uint8_t* prior = y ? row - rowBytes + 1 : zeros.data();
        // A row's first byte is its filter type.
        if (!unfilterRow(row[0], row + 1, prior, rowBytes - 1)) return false;
    }
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* s = raw.data() + rowBytes * y + 1;
        // Buffer pixels are bytes A, R, G, B, with alpha forced opaque.
        std::uint8_t* d = buffer.row(int(y));
        for (std::size_t x = 0; x < width; ++x) {
            d[4 * x] = 0xff;
            d[4 * x + 1] = s[3 * x];
            d[4 * x + 2] = s[3 * x + 1];
            d[4 * x + 3] = s[3 * x + 2];
        }
    }
    return true;
}

} // namespace

bool buffertonsimage::drawPictureFile(const QString& path, PixelBuffer& buffer) {
    // Only regular files: a FIFO or device could block.
    if (isRegularFile(path)) {
        QFile file(path);
        // Any failure here, whether open, format or checksum, falls through to the general reader,
        // which reads the file again.
        if (file.open(QIODevice::ReadOnly) && decodePlainPng(file.readAll(), buffer)) return true;
    }
    // The general reader handles every other format, transparency and stored orientation.
    const std::optional<QImage> picture = Watermark::readImage(path);
    if (!picture || picture->isNull()) return false;
    drawImage(*picture, buffer);
    return true;
}

QImage buffertonsimage::imageFromPixelBuffer(const PixelBuffer& buffer) {
    QImage image(buffer.width(), buffer.height(), QImage::Format_RGB32);
    if (image.isNull()) return image;
    for (int y = 0; y < buffer.height(); ++y) {
        const std::uint8_t* src = buffer.row(y);
        auto* dst = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
        for (int x = 0; x < buffer.width(); ++x) {
            std::uint32_t v;
            std::memcpy(&v, src + 4 * x, 4);
            // The buffer's alpha byte is ignored and replaced by 0xff, so the result is opaque.
            dst[x] = swapped(v) | 0xff000000u;
        }
    }
    return image;
}

void buffertonsimage::drawImage(const QImage& picture, PixelBuffer& buffer) {
    if (picture.isNull()) return;
    // Pictures with alpha become premultiplied so they can be blended with a single multiply; all
    // others become RGB32.
    const QImage src =
        picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32_Premultiplied
            ? picture
            : picture.convertToFormat(picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                : QImage::Format_RGB32);
    const bool opaque = src.format() == QImage::Format_RGB32;
    // Only the overlap is drawn; the picture is never scaled.
    const int w = std::min(src.width(), buffer.width());
    const int h = std::min(src.height(), buffer.height());
    // Lower-left corners together: the picture's bottom row lands on the buffer's bottom row.
    for (int r = 0; r < h; ++r) {
        // For a source 100 rows high and a buffer 80 rows high, h is 80 and copying starts at
        // source row 20, dropping the picture's top 20 rows. With the heights swapped, the
        // buffer's top 20 rows are left untouched.
        const int srcRow = src.height() - h + r;
        const int dstRow = buffer.height() - h + r;
        const auto* s = reinterpret_cast<const std::uint32_t*>(src.constScanLine(srcRow));
        std::uint8_t* d = buffer.row(dstRow);
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = s[x];
            if (opaque) {
                p |= 0xff000000u;
            } else {
                const std::uint32_t a = p >> 24;
                // A fully opaque premultiplied pixel simply replaces the buffer's pixel.
                if (a != 255) {
                    // Premultiplied source over the buffer's pixel.
                    std::uint32_t old;
                    std::memcpy(&old, d + 4 * x, 4);
                    old = swapped(old);
                    std::uint32_t out = 0;
                    // All four bytes, alpha included, are blended with result = src +
                    // dst·(255−a)/255, rounded. For example, src 100, dst 200 and a=128 give 100 +
                    // 100 = 200. The min caps any rounding excess at 255.
                    for (int shift = 0; shift <= 24; shift += 8) {
                        const std::uint32_t sc = (p >> shift) & 0xff;
                        const std::uint32_t dc = (old >> shift) & 0xff;
                        out |= std::min<std::uint32_t>(255, sc + (dc * (255 - a) + 127) / 255) << shift;
                    }
                    p = out;
                }
            }
            // Back to the buffer's A,R,G,B byte order.
            const std::uint32_t v = swapped(p);
            std::memcpy(d + 4 * x, &v, 4);
        }
    }
}

void buffertonsimage::adjustPixelBuffer(const PixelBuffer& source, PixelBuffer& destination) {
    // Copying a buffer onto itself would change nothing, so it is skipped.
    if (&source == &destination) return;
    const int w = std::min(source.width(), destination.width());
    const int h = std::min(source.height(), destination.height());
    // A bottom-aligned copy of the overlap, w·4 bytes a row; destination pixels outside it keep
    // their values.
    for (int r = 0; r < h; ++r)
        std::memcpy(destination.row(destination.height() - h + r), source.row(source.height() - h + r),
                    std::size_t(w) * 4);
}

QString& buffertonsimage::lastSaveError() {
    // One message per thread; returned by reference so savePicture and writeFileAtomically can set
    // it.
    thread_local QString why;
    return why;
}

QString buffertonsimage::lastError() {
    return lastSaveError();
}

bool buffertonsimage::saveImage(const PixelBuffer& buffer, const QString& path) {
    // Cleared first, so a message from an earlier failure never outlives a success.
    lastSaveError().clear();
    const QImage image = imageFromPixelBuffer(buffer);
    if (image.isNull()) return false;
    return savePicture(image, path);
}

bool buffertonsimage::savePicture(const QImage& picture, const QString& path) {
    lastSaveError().clear();
    // quickPng returns empty for a null picture, a failed conversion, or one whose IDAT length
    // would pass the int32 limit.
    const QByteArray png = quickPng(picture);
    if (png.isEmpty()) {
        lastSaveError() = picture.isNull() ? QStringLiteral("empty picture")
                                           : QStringLiteral("a %1x%2 picture is too large for a PNG file")
                                                 .arg(picture.width())
                                                 .arg(picture.height());
        return false;
    }
    // Every byte is checked: a frame cut short by a full disk is a failure.
    return writeFileAtomically(path, png, &lastSaveError());
}

// Encodes uncompressed stored deflate blocks, so there is no compression cost and the file is
// about three bytes a pixel.
QByteArray buffertonsimage::quickPng(const QImage& picture) {
    if (picture.isNull()) return {};
    const QImage rgb =
        picture.format() == QImage::Format_RGB32 ? picture : picture.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull()) return {};
    const std::size_t width = std::size_t(rgb.width()), height = std::size_t(rgb.height());
    // Each row is its filter byte (none) and the red, green, blue bytes of its pixels, cut
    // into stored blocks of a 5-byte header each.
    const std::size_t rowBytes = 1 + 3 * width;
    // The ceiling of rowBytes / 65535. A width of 30000 gives rowBytes 90001, so 2 blocks and a
    // rowSpan of 90011.
    const std::size_t blocksPerRow = (rowBytes + kStoredBlock - 1) / kStoredBlock;
    const std::size_t rowSpan = rowBytes + 5 * blocksPerRow;
    // Keeps zlibBytes, which becomes the IDAT length, within int32: the 6 bytes are the zlib
    // header and the Adler-32.
    if (height > (std::numeric_limits<std::int32_t>::max() - 6) / rowSpan) return {};
    const std::size_t zlibBytes = 2 + height * rowSpan + 4;

    // The signature, the IHDR chunk (12 bytes of framing plus 13 of data), the IDAT chunk and an
    // empty IEND.
    const std::size_t total = 8 + (12 + 13) + (12 + zlibBytes) + 12;
    QByteArray png(qsizetype(total), Qt::Uninitialized);
    auto* const start = reinterpret_cast<std::uint8_t*>(png.data());
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::memcpy(start, signature, 8);

    std::uint8_t* p = start + 8;
    std::memcpy(p + 4, "IHDR", 4);
    // `header` is left just past width and height, where the five remaining IHDR bytes go.
    std::uint8_t* header = putBigEndian32(putBigEndian32(p + 8, std::uint32_t(width)), std::uint32_t(height));
    const std::uint8_t rest[5] = {8, 2, 0, 0, 0}; // 8 bits, RGB, deflate, adaptive filters, no interlace
    std::memcpy(header, rest, 5);
    p = finishChunk(p, 13);

    std::uint8_t* const idat = p;
    std::memcpy(idat + 4, "IDAT", 4);
    std::uint8_t* z = idat + 8;
    *z++ = 0x78; // deflate with a 32 KiB window
    *z++ = 0x01; // no preset dictionary, fastest; 0x7801 is a multiple of 31
    // zlib requires the Adler-32 of the uncompressed data, rows and filter bytes included, at the
    // stream's end.
    uLong adler = adler32(0, nullptr, 0);
    std::vector<std::uint8_t> row(rowBytes);
    // Every row uses filter type 0, so its bytes are the raw pixels.
    row[0] = 0;
    for (std::size_t y = 0; y < height; ++y) {
        const auto* s = reinterpret_cast<const std::uint32_t*>(rgb.constScanLine(int(y)));
        std::uint8_t* d = row.data() + 1;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t v = s[x];
            // An RGB32 word is 0xffRRGGBB; red is bits 16–23 and the alpha byte is dropped.
            d[3 * x] = std::uint8_t(v >> 16);
            d[3 * x + 1] = std::uint8_t(v >> 8);
            d[3 * x + 2] = std::uint8_t(v);
        }
        adler = adler32(adler, row.data(), uInt(rowBytes));
        for (std::size_t at = 0; at < rowBytes; at += kStoredBlock) {
            const std::size_t n = std::min(kStoredBlock, rowBytes - at);
            // Only the last block of the last row carries the final flag.
            const bool last = y + 1 == height && at + n == rowBytes;
            z[0] = last ? 1 : 0; // the final flag, stored block type
            // LEN is stored little-endian, followed by NLEN, its ones' complement.
            z[1] = std::uint8_t(n);
            z[2] = std::uint8_t(n >> 8);
            z[3] = std::uint8_t(~n);
            z[4] = std::uint8_t(~n >> 8);
            std::memcpy(z + 5, row.data() + at, n);
            z += 5 + n;
        }
    }
    // The Adler-32 is stored big-endian at the end of the zlib stream.
    putBigEndian32(z, std::uint32_t(adler));
    p = finishChunk(idat, std::uint32_t(zlibBytes));

    std::memcpy(p + 4, "IEND", 4);
    p = finishChunk(p, 0);
    // The bytes written must match the size computed beforehand.
    Q_ASSERT(p == start + total);
    return png;
}

PixelBufferRef buffertonsimage::fastImageFromNSImage(const QImage& picture) {
    if (picture.isNull()) return nullptr;
    PixelBufferRef buffer = PixelBuffer::create(picture.width(), picture.height());
    if (!buffer) return nullptr;
    // Drawn over the buffer's opaque black, so translucent pixels come out as over black.
    drawImage(picture, *buffer);
    return buffer;
}

} // namespace kanvo
