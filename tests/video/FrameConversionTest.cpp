// SPDX-License-Identifier: GPL-3.0-or-later
#include "FrameConversions.h"
#include "FrameFile.h"
#include "MovieStylizer.h"
#include "SameFrames.h"
#include "TestSupport.h"
#include "Watermark.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <random>
#include <set>

using namespace kanvo;

namespace {

// The four bytes at column x of row y in the buffer's own order, which the tests below expect to
// be alpha, red, green, blue.
std::array<int, 4> bytesAt(const PixelBuffer& b, int x, int y) {
    const uint8_t* p = b.row(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

TEST(FrameConversion, PictureToBufferIsAlphaRedGreenBlueBottomAligned) {
    QImage picture(3, 2, QImage::Format_RGB32);
    picture.fill(QColor(10, 20, 30));
    picture.setPixelColor(0, 0, QColor(200, 100, 50)); // top-left
    PixelBufferRef buffer = FrameConversions().pixelBufferFromImage(picture);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width(), 3);
    EXPECT_EQ(buffer->height(), 2);
    // Alpha 255 first, then the colour; the picture's top-left pixel is at column 0 of row 0.
    EXPECT_EQ(bytesAt(*buffer, 0, 0), (std::array<int, 4>{255, 200, 100, 50}));
    EXPECT_EQ(bytesAt(*buffer, 2, 1), (std::array<int, 4>{255, 10, 20, 30}));

    // Translucent pixels come out as drawn over black.
    QImage half(1, 1, QImage::Format_ARGB32);
    half.fill(QColor(200, 0, 0, 128));
    // 200 at an alpha of 128 over black gives about 100; the margin of 2 allows for rounding.
    EXPECT_NEAR(bytesAt(*FrameConversions().pixelBufferFromImage(half), 0, 0)[1], 100, 2);
    // A null picture gives no buffer.
    EXPECT_FALSE(FrameConversions().pixelBufferFromImage(QImage()));
}

TEST(FrameConversion, DrawingIsClippedToTheBufferAndAlignedAtTheBottomLeft) {
    PixelBufferRef frame = PixelBuffer::create(4, 3);
    QImage large(6, 5, QImage::Format_RGB32);
    large.fill(Qt::blue);
    large.setPixelColor(0, 4, Qt::red); // bottom-left of the picture
    // The 6 × 5 picture is cut to 4 × 3 keeping its bottom-left corner: picture row 4 lands on
    // buffer row 2, and picture rows 0 and 1 and columns 4 and 5 are dropped.
    FrameConversions::drawImage(large, *frame);
    EXPECT_EQ(bytesAt(*frame, 0, 2), (std::array<int, 4>{255, 255, 0, 0}));
    // Buffer row 0 shows picture row 2, which is blue.
    EXPECT_EQ(bytesAt(*frame, 3, 0), (std::array<int, 4>{255, 0, 0, 255}));

    PixelBufferRef wide = PixelBuffer::create(2, 2);
    QImage small(1, 1, QImage::Format_RGB32);
    small.fill(Qt::green);
    // A 1 × 1 picture in a 2 × 2 buffer fills only column 0 of the bottom row; the rest keeps the
    // opaque black a new buffer starts with.
    FrameConversions::drawImage(small, *wide);
    EXPECT_EQ(bytesAt(*wide, 0, 1), (std::array<int, 4>{255, 0, 255, 0})); // bottom-left
    EXPECT_EQ(bytesAt(*wide, 0, 0), (std::array<int, 4>{255, 0, 0, 0}));   // untouched
}

TEST(FrameConversion, WrittenFrameIsAPngWhateverTheNameAndReplacesAnOldFile) {
    QTemporaryDir dir;
    PixelBufferRef frame = PixelBuffer::create(5, 4);
    // Pixel (2, 1): byte 0 is alpha, so bytes 1 to 3 set red 250, green 10 and blue 20.
    uint8_t* p = frame->row(1) + 4 * 2;
    p[1] = 250, p[2] = 10, p[3] = 20;
    // An existing file with a JPEG name: the write must replace it and choose its format without
    // regard to the name.
    const QString target = test::writeFile(dir.filePath("frame.jpg"), "old contents");
    FrameFile file;
    ASSERT_TRUE(file.write(FrameConversions::imageFromPixelBuffer(*frame), target));
    QImageReader reader(target);
    EXPECT_EQ(reader.format(), "png");
    const QImage back = reader.read();
    EXPECT_EQ(back.size(), QSize(5, 4));
    EXPECT_EQ(back.pixelColor(2, 1), QColor(250, 10, 20));
    EXPECT_EQ(back.pixelColor(0, 0), QColor(0, 0, 0));
    EXPECT_FALSE(
        file.write(FrameConversions::imageFromPixelBuffer(*frame), dir.filePath("no/such/folder/f.png")));
    EXPECT_FALSE(file.lastError().isEmpty());
}

// A picture of smooth gradients, flat areas and noise: PNG encoders pick every row filter on it.
QImage mixedPicture(int width, int height, unsigned seed) {
    QImage picture(width, height, QImage::Format_RGB32);
    // A fixed seed gives the same noise for the same seed, so two calls with seed 11 below build
    // equal frames.
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Bands of four rows in turn: gradient, noise, a mixed pattern, flat colour; qRgb
            // keeps the low 8 bits, so x * 7 wraps from x = 37.
            switch ((y / 4) % 4) {
            case 0:
                line[x] = qRgb(x * 7, y * 3, 90);
                break;
            case 1:
                line[x] = qRgb(int(rng() % 256), int(rng() % 256), int(rng() % 256));
                break;
            case 2:
                line[x] = qRgb((x + y) * 5, (x * y) % 256, 255 - x);
                break;
            default:
                line[x] = qRgb(40, 200, 120);
            }
        }
    }
    return picture;
}

// The row filter types a PNG's image data uses (8-bit RGB, not interlaced).
std::set<int> rowFilters(const QByteArray& png, int width, int height) {
    QByteArray stream;
    // Chunks start after the 8-byte signature; each is a 4-byte length, a 4-byte type, the data
    // and a 4-byte CRC, so the next one is 12 + length further on.
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const uchar*>(png.constData() + at);
        const qsizetype length = qsizetype(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        // Only image data chunks are joined, in file order, into one zlib stream.
        if (png.mid(at + 4, 4) == "IDAT") stream += png.mid(at + 8, length);
        at += 12 + length;
    }
    // One filter byte then three bytes per pixel; this only matches 8-bit RGB without interlacing.
    const std::size_t rowBytes = 1 + 3 * std::size_t(width);
    QByteArray raw(qsizetype(rowBytes * height), 0);
    uLongf n = uLongf(raw.size());
    std::set<int> types;
    // The output buffer has exactly the expected size; a stream that fails to inflate or does not
    // fit gives an empty set.
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &n,
                   reinterpret_cast<const Bytef*>(stream.constData()), uLong(stream.size())) != Z_OK)
        return types;
    for (int y = 0; y < height; ++y)
        types.insert(uchar(raw[qsizetype(rowBytes * y)]));
    return types;
}

// The picture as an 8-bit RGB PNG whose rows take the five filter types in turn, compressed.
QByteArray everyFilterPng(const QImage& picture) {
    const int w = picture.width(), h = picture.height();
    const std::size_t n = 3 * std::size_t(w);
    // The unfiltered RGB bytes, from which each row's predictors are taken.
    std::vector<uchar> plain(n * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QRgb v = picture.pixel(x, y);
            uchar* p = &plain[n * y + 3 * x];
            p[0] = uchar(qRed(v)), p[1] = uchar(qGreen(v)), p[2] = uchar(qBlue(v));
        }
    QByteArray raw;
    for (int y = 0; y < h; ++y) {
        // Row y uses filter y % 5, so a picture of five rows or more uses all five types.
        const int type = y % 5;
        raw += char(type);
        for (std::size_t i = 0; i < n; ++i) {
            // a is the same channel of the pixel to the left, b the byte above, c the one
            // above-left; each is 0 outside the picture.
            const int a = i >= 3 ? plain[n * y + i - 3] : 0;
            const int b = y > 0 ? plain[n * (y - 1) + i] : 0;
            const int c = i >= 3 && y > 0 ? plain[n * (y - 1) + i - 3] : 0;
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            // Paeth picks whichever of a, b and c is nearest to a + b - c, preferring a, then b,
            // on ties.
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const int predictor[5] = {0, a, b, (a + b) / 2, paeth};
            // Stored as a char, the difference wraps modulo 256, as PNG filtering requires.
            raw += char(plain[n * y + i] - predictor[type]);
        }
    }
    // compressBound gives room for any outcome; the buffer is then cut to the size compress
    // reports.
    QByteArray z(qsizetype(compressBound(uLong(raw.size()))), 0);
    uLongf zn = uLongf(z.size());
    compress(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(raw.constData()),
             uLong(raw.size()));
    z.resize(qsizetype(zn));
    auto chunk = [](const char* type, const QByteArray& body) {
        QByteArray c;
        const quint32 length = quint32(body.size());
        c += char(length >> 24), c += char(length >> 16), c += char(length >> 8), c += char(length);
        c += type;
        c += body;
        // The CRC covers the type and the data but not the length, hence the offset of 4.
        const quint32 crc =
            quint32(crc32(0, reinterpret_cast<const Bytef*>(c.constData() + 4), uInt(c.size() - 4)));
        c += char(crc >> 24), c += char(crc >> 16), c += char(crc >> 8), c += char(crc);
        return c;
    };
    QByteArray header;
    for (const int v : {w, h})
        header += char(v >> 24), header += char(v >> 16), header += char(v >> 8), header += char(v);
    header += QByteArray("\x08\x02\x00\x00\x00", 5);
    // The image data in three chunks, as a reader meets it from streaming writers.
    const qsizetype third = z.size() / 3;
    // Integer thirds with the last chunk taking the rest: 100 bytes split as 33, 33 and 34, so
    // nothing is lost.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z.left(third)) +
           chunk("IDAT", z.mid(third, third)) + chunk("IDAT", z.mid(2 * third)) + chunk("IEND", {});
}

TEST(FrameConversion, QuickPngReadsBackExactly) {
    // Rows of 65,535 bytes and more are cut into several stored blocks.
    for (const QSize size : {QSize(1, 1), QSize(5, 3), QSize(21845, 2), QSize(30000, 3), QSize(641, 361)}) {
        // 21845 × 3 is exactly 65,535 bytes of pixels per row; 30000 × 3 is 90,000, past it.
        const QImage picture = mixedPicture(size.width(), size.height(), 7);
        QByteArray png;
        ASSERT_TRUE(FrameFile::quickPng(picture, png));
        QImage back;
        ASSERT_TRUE(back.loadFromData(png, "png")) << size.width() << "x" << size.height();
        EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), picture)
            << size.width() << "x" << size.height();
        // Only filter type 0: quickPng stores its rows unfiltered.
        EXPECT_EQ(rowFilters(png, size.width(), size.height()), std::set<int>{0});
    }
    QByteArray png;
    // A null picture is refused.
    EXPECT_FALSE(FrameFile::quickPng(QImage(), png));

    QTemporaryDir dir;
    FrameFile file;
    EXPECT_FALSE(file.write(mixedPicture(4, 4, 1), dir.filePath("no/such/folder/f.png")));
    EXPECT_FALSE(file.lastError().isEmpty());
}

TEST(FrameConversion, PictureFilesDrawLikeTheGeneralReader) {
    QTemporaryDir dir;
    const int w = 67, h = 41;
    const QImage picture = mixedPicture(w, h, 3);
    // Encodes with Qt's own writer at the given quality, for files quickPng did not make.
    auto encoded = [&](const QImage& image, int quality, const char* format = "png") {
        QByteArray bytes;
        QBuffer device(&bytes);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, format);
        writer.setQuality(quality);
        EXPECT_TRUE(writer.write(image));
        return bytes;
    };
    auto quick = [](const QImage& image) {
        QByteArray png;
        EXPECT_TRUE(FrameFile::quickPng(image, png));
        return png;
    };
    QImage translucent = picture.convertToFormat(QImage::Format_ARGB32);
    translucent.setPixelColor(3, 4, QColor(200, 10, 10, 100));
    QByteArray damaged = quick(picture);
    // XOR with a nonzero value always changes the byte.
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55); // inside the image data
    const QByteArray compressed = everyFilterPng(picture);
    // Confirms the hand-built file really uses all five filters before it serves as a case.
    ASSERT_EQ(rowFilters(compressed, w, h), (std::set<int>{0, 1, 2, 3, 4}));

    const struct {
        const char* name;
        QByteArray bytes;
        bool readable;
    } cases[] = {
        {"quick", quick(picture), true},
        {"every filter", compressed, true},
        {"written by Qt", encoded(picture, 0), true},
        {"translucent", encoded(translucent, 50), true},
        {"grey", encoded(picture.convertToFormat(QImage::Format_Grayscale8), 50), true},
        {"smaller", quick(picture.copy(0, 0, w - 5, h - 3)), true},
        {"larger", quick(mixedPicture(w + 4, h + 2, 5)), true},
        {"jpeg", encoded(picture, 90, "jpeg"), true},
        {"damaged", damaged, false},
        {"cut short", compressed.left(compressed.size() - 40), false},
        {"not a picture", QByteArray("hello"), false},
    };
    FrameFile reader; // one for all, as for the frames of a movie
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a .png name, also the JPEG and the text, so the reader must go by the
        // bytes.
        const QString file = test::writeFile(dir.filePath(QString("%1.png").arg(c.name)), c.bytes);
        // A frame with content of its own, for what a picture does not cover or lets through.
        PixelBufferRef frame = PixelBuffer::create(w, h);
        // The same seed for frame and expected gives two equal starting frames.
        FrameConversions::drawImage(mixedPicture(w, h, 11), *frame);
        PixelBufferRef expected = PixelBuffer::create(w, h);
        FrameConversions::drawImage(mixedPicture(w, h, 11), *expected);
        if (c.readable) {
            // The expected frame is the general reader's picture drawn by the same drawImage, so
            // FrameFile must match it pixel for pixel, clipping and translucency included.
            std::optional<QImage> general = Watermark::readImage(file);
            ASSERT_TRUE(general);
            FrameConversions::drawImage(*general, *expected);
        }
        EXPECT_EQ(reader.draw(file, *frame), c.readable);
        // For an unreadable file expected stays as it started, so a failed draw must leave the
        // frame unchanged.
        EXPECT_TRUE(test::sameFrames(*frame, *expected));
    }
    PixelBufferRef frame = PixelBuffer::create(w, h);
    // A missing file and a folder both fail.
    EXPECT_FALSE(reader.draw(dir.filePath("missing.png"), *frame));
    EXPECT_FALSE(reader.draw(dir.path(), *frame));
}

TEST(FrameStep, StyleIndexAlongTheMovie) {
    const struct {
        double progress;
        int count, index;
    } cases[] = {{0.2, 3, 0}, {0.5, 3, 1},  {0.9, 3, 2}, {1.0, 3, 2},  {1.3, 3, 2},
                 {0.0, 4, 0}, {-0.1, 4, 0}, {NAN, 4, 0}, {0.99, 1, 0}, {0.5, 0, -1}};
    // The table agrees with flooring progress × count and keeping the result in 0 to count - 1:
    // 0.9 × 3 = 2.7 gives 2, 1.0 and 1.3 stay at 2, negative and NaN give 0, and a count of 0
    // gives -1.
    for (const auto& c : cases)
        EXPECT_EQ(MovieStylizer::styleIndex(c.progress, c.count), c.index) << c.progress << " of " << c.count;
}

TEST(FrameStep, ProgressIsTheFramesEndAsAShareOfTheMovie) {
    const MediaTime zero = MediaTime::zero();
    // Ten million ticks of a millionth of a second; a frame of 512 / 15360 = 1/30 s starting at 0
    // ends at 1/30 of 10 s, which is 1/300.
    const MediaTime tenSeconds = MediaTime::make(10000000, 1, 1000000);
    // 30 frames a second in a 1/15360 time base: the first frame ends at 1/300.
    EXPECT_NEAR(MovieStylizer::frameProgress(MediaTime::make(0, 1, 15360), MediaTime::make(512, 1, 15360),
                                             zero, tenSeconds),
                1.0 / 300, 1e-9);
    // 9 × 15360 + 14848 + 512 = 153600 ticks, exactly 10 s, so the last frame ends at 1.0.
    EXPECT_NEAR(MovieStylizer::frameProgress(MediaTime::make(9 * 15360 + 14848, 1, 15360),
                                             MediaTime::make(512, 1, 15360), zero, tenSeconds),
                1.0, 1e-9);
    // Without a duration the frame counts up to its start.
    EXPECT_NEAR(
        MovieStylizer::frameProgress(MediaTime::make(5, 1, 1), MediaTime::invalid(), zero, tenSeconds), 0.5,
        1e-9);
    // A movie of unknown length reports no share rather than a division by zero.
    EXPECT_EQ(MovieStylizer::frameProgress(MediaTime::make(5, 1, 1), MediaTime::invalid(), zero,
                                           MediaTime::indefinite()),
              0.0);
}

} // namespace
