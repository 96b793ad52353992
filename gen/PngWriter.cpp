// SPDX-License-Identifier: GPL-3.0-or-later
#include "PngWriter.h"

#include "GenError.h"
#include "LiteralDeflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

// Raw bytes per compressed part: enough parts to share out among the cores, each large
// enough that its block headers cost nothing.
constexpr std::size_t kPartBytes = std::size_t(256) << 10;
// Chunk length, type, and CRC around each chunk's data.
constexpr std::size_t kChunkHead = 8, kChunkTail = 4;

void putBigEndian(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// One part of the image data as a finished IDAT chunk (the last part's chunk still lacks
// the stream's checksum and its CRC, which need every part).
struct Part {
    std::vector<std::uint8_t> chunk;
    uLong adler = 1; // of the part's filtered rows
    uLong rawBytes = 0;
    uLong crc = 0; // of the chunk type and data written so far
};

class Deflater {
public:
    // Compressed: literals with a Huffman code of each part's own (deflateLiterals). zlib's
    // level 1 with run-length matches only, on the same up-filtered parts, came within 0.2 %
    // of its size, and the whole writer took 37-45 against 14-17 ms for a stylized
    // 1920x1080 picture on two cores; its default strategy was larger and slower still.
    // Stored: zlib's level 0.
    explicit Deflater(PngDeflate mode) : literals_(mode == PngDeflate::Compressed) {
        if (!literals_ && deflateInit2(&stream_, 0, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw GenError("cannot encode the output: out of memory");
    }
    ~Deflater() {
        if (!literals_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `in` as a raw deflate sequence appended to `out`: the final one ends the
    // stream, the others end on a byte boundary so the next part can follow directly.
    void compress(const std::vector<std::uint8_t>& in, bool final, std::vector<std::uint8_t>& out) {
        if (literals_) {
            deflateLiterals(in.data(), in.size(), final, out);
            return;
        }
        deflateReset(&stream_);
        const std::size_t start = out.size();
        // The flush marker of a non-final part adds a few bytes beyond the bound.
        out.resize(start + deflateBound(&stream_, static_cast<uLong>(in.size())) + 16);
        stream_.next_in = const_cast<Bytef*>(in.data());
        stream_.avail_in = static_cast<uInt>(in.size());
        stream_.next_out = out.data() + start;
        stream_.avail_out = static_cast<uInt>(out.size() - start);
        const int status = deflate(&stream_, final ? Z_FINISH : Z_SYNC_FLUSH);
        if (status != (final ? Z_STREAM_END : Z_OK) || stream_.avail_in != 0 || stream_.avail_out == 0)
            throw GenError("cannot encode the output: compression failed");
        out.resize(out.size() - stream_.avail_out);
    }

private:
    bool literals_;
    z_stream stream_{};
};

// Filters rows [r0, r1) with "up" (each byte minus the one above it), or none when stored,
// and compresses them.
void encodePart(const RgbImage& image, int r0, int r1, bool first, bool last, bool up, Deflater& deflater,
                std::vector<std::uint8_t>& filtered, Part& part) {
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
    filtered.resize((rowBytes + 1) * (r1 - r0));
    std::uint8_t* dst = filtered.data();
    for (int y = r0; y < r1; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * rowBytes;
        *dst++ = up ? 2 : 0; // "up" or none
        if (y == 0 || !up) {
            std::memcpy(dst, row, rowBytes);
        } else {
            const std::uint8_t* above = row - rowBytes;
            for (std::size_t i = 0; i < rowBytes; ++i)
                dst[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        }
        dst += rowBytes;
    }
    part.rawBytes = static_cast<uLong>(filtered.size());
    part.adler = libdeflate_adler32(1, filtered.data(), filtered.size());

    part.chunk.assign(kChunkHead, 0);
    std::memcpy(part.chunk.data() + 4, "IDAT", 4);
    if (first) {
        part.chunk.push_back(0x78); // deflate, 32 KB window
        part.chunk.push_back(0x01); // fastest, no preset dictionary
    }
    deflater.compress(filtered, last, part.chunk);
    part.crc = libdeflate_crc32(0, part.chunk.data() + 4, part.chunk.size() - 4);
    if (!last) {
        putBigEndian(part.chunk.data(), static_cast<std::uint32_t>(part.chunk.size() - kChunkHead));
        part.chunk.resize(part.chunk.size() + kChunkTail);
        putBigEndian(part.chunk.data() + part.chunk.size() - kChunkTail,
                     static_cast<std::uint32_t>(part.crc));
    }
}

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw GenError(std::string("cannot write the output: ") + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::vector<std::uint8_t> chunk(const char* type, const std::uint8_t* data, std::uint32_t length) {
    std::vector<std::uint8_t> c(kChunkHead + length + kChunkTail);
    putBigEndian(c.data(), length);
    std::memcpy(c.data() + 4, type, 4);
    if (length) std::memcpy(c.data() + kChunkHead, data, length);
    putBigEndian(c.data() + kChunkHead + length,
                 static_cast<std::uint32_t>(crc32(0, c.data() + 4, static_cast<uInt>(4 + length))));
    return c;
}

} // namespace

void writePng(const RgbImage& image, int fd, PngDeflate mode) {
    if (image.width < 1 || image.height < 1) throw GenError("cannot encode an empty picture");
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3 + 1;
    const int rowsPerPart = static_cast<int>(std::max<std::size_t>(1, kPartBytes / rowBytes));
    const int parts = (image.height + rowsPerPart - 1) / rowsPerPart;
    std::vector<Part> done(parts);

    std::atomic<int> next{0};
    std::vector<std::exception_ptr> errors;
    auto work = [&](std::exception_ptr& error) {
        try {
            Deflater deflater(mode);
            std::vector<std::uint8_t> filtered;
            for (int i = next.fetch_add(1); i < parts; i = next.fetch_add(1)) {
                const int r0 = i * rowsPerPart, r1 = std::min(image.height, r0 + rowsPerPart);
                encodePart(image, r0, r1, i == 0, i == parts - 1, mode == PngDeflate::Compressed, deflater,
                           filtered, done[i]);
            }
        } catch (...) {
            error = std::current_exception();
            next.store(parts); // the others stop at their next part
        }
    };
    const int threads = std::min(parts, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    errors.resize(threads);
    {
        std::vector<std::jthread> helpers;
        for (int t = 1; t < threads; ++t)
            helpers.emplace_back([&, t] {
                const std::string name = "gen-png-" + std::to_string(t);
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                work(errors[t]);
            });
        work(errors[0]);
    }
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);

    // The zlib stream ends with the checksum of all filtered rows.
    uLong adler = done[0].adler;
    for (int i = 1; i < parts; ++i)
        adler = adler32_combine(adler, done[i].adler, static_cast<z_off_t>(done[i].rawBytes));
    Part& last = done.back();
    std::uint8_t tail[4];
    putBigEndian(tail, static_cast<std::uint32_t>(adler));
    last.chunk.insert(last.chunk.end(), tail, tail + 4);
    putBigEndian(last.chunk.data(), static_cast<std::uint32_t>(last.chunk.size() - kChunkHead));
    putBigEndian(tail, static_cast<std::uint32_t>(crc32(last.crc, tail, 4)));
    last.chunk.insert(last.chunk.end(), tail, tail + 4);

    static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t header[13];
    putBigEndian(header, static_cast<std::uint32_t>(image.width));
    putBigEndian(header + 4, static_cast<std::uint32_t>(image.height));
    header[8] = 8;  // bits per channel
    header[9] = 2;  // RGB
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // not interlaced
    writeAll(fd, signature, sizeof signature);
    const auto ihdr = chunk("IHDR", header, sizeof header);
    writeAll(fd, ihdr.data(), ihdr.size());
    for (const Part& p : done)
        writeAll(fd, p.chunk.data(), p.chunk.size());
    const auto iend = chunk("IEND", nullptr, 0);
    writeAll(fd, iend.data(), iend.size());
}

} // namespace kanvo::gen
