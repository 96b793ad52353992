// SPDX-License-Identifier: GPL-3.0-or-later
#include "Watermark.h"

#include "FrameConversions.h"
#include "FrameFile.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kanvo;
using Pos = Watermark::IconPosition;

namespace {

// Colours that differ in every channel, so a blend of the two is easy to tell from either.
const QColor kBlue(20, 40, 220);
const QColor kRed(230, 10, 10);

QImage solid(int w, int h, const QColor& c, QImage::Format format = QImage::Format_RGB32) {
    QImage img(w, h, format);
    img.fill(c);
    return img;
}

// Hidden entries are listed too, so a leftover temporary file is noticed even when its name begins
// with a dot. Sorting by name lets two listings be compared directly.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Compares only red, green and blue, each within the tolerance; alpha is ignored.
bool near(QRgb a, const QColor& b, int tolerance) {
    return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
           std::abs(qBlue(a) - b.blue()) <= tolerance;
}

// Expected blend of over onto under at alpha in 0..1, rounded per channel. At 0.8, red over blue
// in the red channel is 0.8*230 + 0.2*20 = 188.
QColor mix(const QColor& over, const QColor& under, double alpha) {
    auto ch = [&](int o, int u) { return static_cast<int>(std::lround(alpha * o + (1 - alpha) * u)); };
    return QColor(ch(over.red(), under.red()), ch(over.green(), under.green()),
                  ch(over.blue(), under.blue()));
}

// A diagnostic as it reaches standard error: one whole line, or nothing.
std::string line(const std::string& message) {
    return message.empty() ? message : message + "\n";
}

// Runs fn and returns what it wrote to standard error.
template <typename Fn> std::string stderrOf(Fn&& fn) {
    // Uses gtest's internal capture, so only what fn writes to standard error is returned.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Bitwise CRC-32 as PNG chunks use, with the reflected polynomial 0xedb88320. The value 0u - (c &
// 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is folded in only
// then. Starting from all ones and inverting at the end are part of the standard.
quint32 crc32(const QByteArray& data) {
    quint32 c = 0xffffffffu;
    for (char ch : data) {
        c ^= static_cast<quint8>(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG chunk: a 4-byte big-endian body length, the 4-byte type, the body, and a CRC over type and
// body, so the chunk is well formed.
QByteArray pngChunk(const QByteArray& type, const QByteArray& body) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), out.data());
    out += type + body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(type + body), crc.data());
    return out + crc;
}

// A PNG whose header announces 100000 x 100000 pixels.
QByteArray hugeHeaderPng() {
    // Width and height are big-endian 32-bit values, and the bytes after the colour type stay
    // zero. The header is consistent by itself, so a reader that trusted it would need room for
    // 10^10 pixels.
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(100000, ihdr.data());
    qToBigEndian<quint32>(100000, ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 2; // RGB
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
           pngChunk("IDAT", QByteArray(16, 'x')) + pngChunk("IEND", {});
}

// Each test gets its own temporary directory, removed when the fixture is destroyed; path joins a
// name onto it.
class WatermarkFiles : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    QTemporaryDir dir_;
};

// Worked rows: 4000 x 3000 under a budget of 400000 pixels keeps its shape at 730 x 547 (399310
// pixels). The mark's area is a percentage of that: 0.5% is about 1996.6 pixels, and a 3:1 mark of
// that area is 77.4 x 25.8, floored to 77 x 25. Positions count y up from the bottom, so
// bottomLeft sits at (7, 7) and topLeft at (7, 547 - 25 - 7 = 515).
TEST(WatermarkLayout, IntegerRulesAndWorkedExamples) {
    struct Case {
        qint64 W, H, w, h, budget;
        Pos pos;
        double area;
        WatermarkLayout expected;
    };
    // Other rows change one thing at a time. A budget above the picture leaves 1920 x 1080 as it
    // is, and 0.5% of it gives a 176 x 58 mark. A 6 x 2 mark reaches the same 77 x 25 as 600 x
    // 200, since only its shape counts. An area of 0, or a target under one pixel (0.5 for 10 x
    // 10), gives a 0 x 0 mark at the centre. A budget of 0 gives all zeros.
    const Case cases[] = {
        {4000, 3000, 600, 200, 400000, Pos::deadCenter, 0.5, {730, 547, 281, 266, 77, 25}}, // not centred
                                                                                            // (327, 261)
        {4000, 3000, 600, 200, 400000, Pos::bottomRight, 0.5, {730, 547, 646, 7, 77, 25}},
        {4000, 3000, 600, 200, 400000, Pos::topLeft, 0.5, {730, 547, 7, 515, 77, 25}},
        {4000, 3000, 600, 200, 400000, Pos::topRight, 0.5, {730, 547, 646, 515, 77, 25}},
        {4000, 3000, 600, 200, 400000, Pos::bottomLeft, 0.5, {730, 547, 7, 7, 77, 25}},
        {3000, 4000, 600, 200, 400000, Pos::topLeft, 0.5, {547, 730, 7, 698, 77, 25}},
        {1920, 1080, 600, 200, 90000000, Pos::bottomRight, 0.5, {1920, 1080, 1727, 17, 176, 58}}, // never
                                                                                                  // enlarged
        {640, 480, 600, 200, 400000, Pos::deadCenter, 0.5, {640, 480, 247, 234, 67, 22}}, // within budget
        {4000, 3000, 600, 200, 400000, Pos::deadCenter, 0.0, {730, 547, 365, 273, 0, 0}}, // watermark off
        {10, 10, 600, 200, 400000, Pos::deadCenter, 0.5, {10, 10, 5, 5, 0, 0}},           // target area < 1
        {4000, 3000, 6, 2, 400000, Pos::bottomRight, 0.5, {730, 547, 646, 7, 77, 25}},    // small mark grows
        {4000, 3000, 600, 200, 0, Pos::deadCenter, 0.5, {0, 0, 0, 0, 0, 0}},              // no pixels allowed
    };
    for (const Case& c : cases) {
        const WatermarkLayout l =
            Watermark::computeWatermarkLayout(c.W, c.H, c.w, c.h, c.budget, c.pos, c.area, 30);
        // On failure, prints the whole computed layout, not only the fact that it differs.
        EXPECT_EQ(l, c.expected) << c.W << "x" << c.H << " budget " << c.budget << " position "
                                 << static_cast<int>(c.pos) << " area " << c.area << " -> " << l.outputWidth
                                 << "x" << l.outputHeight << " at " << l.watermarkX << "," << l.watermarkY
                                 << " size " << l.watermarkWidth << "x" << l.watermarkHeight;
    }
}

TEST(WatermarkImageType, LastExtensionAnyCase) {
    // Only the last extension counts, in any case. a.png.txt gives no type, and a folder named
    // p.png does not make the file inside it a PNG.
    const std::pair<const char*, std::optional<ImageType>> cases[] = {
        {"p/a.JPG", ImageType::JPEG}, {"p/a.Jpeg", ImageType::JPEG},   {"p/a.jpeg", ImageType::JPEG},
        {"p/a.PNG", ImageType::PNG},  {"p/a.tar.png", ImageType::PNG}, {"p/a.bmp", ImageType::BMP},
        {"p/a.tif", std::nullopt},    {"p/a.gif", std::nullopt},       {"p/a.heic", std::nullopt},
        {"p/picture", std::nullopt},  {"p/a.png.txt", std::nullopt},   {"p.png/picture", std::nullopt},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(Watermark::imageTypeForPath(path), type) << path;
}

TEST_F(WatermarkFiles, WriteFailuresTouchNothing) {
    // An existing file of an unknown type and a folder with a .png name; both must survive every
    // failed write.
    test::writeFile(path("keep.tif"), "old");
    QDir().mkpath(path("folder.png"));
    struct Case {
        QString path;
        const char* message;
    };
    const Case cases[] = {
        {path("keep.tif"), "ERROR: cannot determine image type"},
        {path("new.png.txt"), "ERROR: cannot determine image type"},
        {path("noextension"), "ERROR: cannot determine image type"},
        {path("missing/out.png"), "ERROR: cannot open output file"},
        {path("folder.png"), "ERROR: cannot open output file"},
    };
    // The listing taken before the writes shows afterwards that no file, temporary or final,
    // appeared.
    const QStringList before = entries(dir_.path());
    for (const Case& c : cases) {
        bool ok = true;
        // Each failed write prints exactly one diagnostic line and returns false.
        EXPECT_EQ(stderrOf([&] { ok = Watermark::writeImage(solid(8, 8, kBlue), c.path, 100); }),
                  line(c.message));
        EXPECT_FALSE(ok) << c.path.toStdString();
    }
    EXPECT_EQ(entries(dir_.path()), before);
    EXPECT_EQ(test::readFile(path("keep.tif")), "old");
    EXPECT_TRUE(entries(path("folder.png")).isEmpty());
}

TEST_F(WatermarkFiles, FailedEncodeKeepsTheOldFileWhole) {
    const QByteArray old = test::readFile(test::writePicture(path("out.png"), 16, 16));
    ASSERT_FALSE(old.isEmpty());
    bool ok = true;
    // A null picture cannot be encoded; the failure must leave the earlier out.png byte for byte.
    EXPECT_EQ(stderrOf([&] { ok = Watermark::writeImage(QImage(), path("out.png"), 100); }),
              line("ERROR: cannot generate output file"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(test::readFile(path("out.png")), old);
    EXPECT_EQ(entries(dir_.path()), QStringList{"out.png"}); // no temporary file left behind
}

TEST_F(WatermarkFiles, EncodingFollowsTheOutputPath) {
    // A red top-left quarter over blue, checked well inside each region at (5, 5) and (35, 25).
    QImage picture = solid(40, 30, kBlue);
    {
        QPainter p(&picture);
        p.fillRect(0, 0, 20, 15, kRed);
    }
    const std::pair<const char*, const char*> cases[] = {
        {"a.JPG", "jpeg"}, {"a.jpeg", "jpeg"}, {"a.png", "png"}, {"a.BMP", "bmp"}};
    for (const auto& [name, format] : cases) {
        // The format comes from the extension in any case, and the read-back picture has no alpha
        // channel; JPEG may drift up to 8 levels, the lossless formats not at all.
        ASSERT_TRUE(Watermark::writeImage(picture, path(name), 100)) << name;
        QImageReader reader(path(name));
        EXPECT_EQ(reader.format(), QByteArray(format)) << name;
        const QImage back = reader.read();
        ASSERT_EQ(back.size(), picture.size()) << name;
        EXPECT_FALSE(back.hasAlphaChannel()) << name;
        const int tolerance = QByteArray(format) == "jpeg" ? 8 : 0;
        EXPECT_TRUE(near(back.pixel(5, 5), kRed, tolerance)) << name;
        EXPECT_TRUE(near(back.pixel(35, 25), kBlue, tolerance)) << name;
    }
    // Quality reaches the JPEG encoder.
    QImage noise(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noise.setPixel(x, y, qRgb((x * 37 + y * 11) & 255, (x * y) & 255, (x ^ y) * 4));
    ASSERT_TRUE(Watermark::writeImage(noise, path("q100.jpg"), 100));
    ASSERT_TRUE(Watermark::writeImage(noise, path("q10.jpg"), 10));
    // On this busy picture, quality 100 must give more than twice the bytes of quality 10.
    EXPECT_GT(test::readFile(path("q100.jpg")).size(), 2 * test::readFile(path("q10.jpg")).size());
}

TEST_F(WatermarkFiles, ReadFailures) {
    test::writeFile(path("text.png"), "this is not a picture");
    test::writeFile(path("empty.jpg"), "");
    test::writeFile(path("huge.png"), hugeHeaderPng());
    QDir().mkpath(path("folder.jpg"));
    // Files that cannot be opened get one message, and files that open but do not decode get
    // another. The PNG announcing 10^10 pixels counts as unreadable.
    const std::pair<QString, const char*> cases[] = {
        {path("missing.jpg"), "ERROR: cannot open input image"},
        {path("folder.jpg"), "ERROR: cannot open input image"},
        {path("text.png"), "ERROR: cannot read (first) input image"},
        {path("empty.jpg"), "ERROR: cannot read (first) input image"},
        {path("huge.png"), "ERROR: cannot read (first) input image"},
    };
    for (const auto& [file, message] : cases) {
        std::optional<QImage> img;
        EXPECT_EQ(stderrOf([&] { img = Watermark::readImage(file); }), line(message));
        EXPECT_FALSE(img.has_value()) << file.toStdString();
    }
}

TEST_F(WatermarkFiles, ReadsUprightAndWritesWithoutOrientation) {
    // 40 x 20 with a red band 10 pixels wide on the left.
    QImage picture = solid(40, 20, kBlue);
    {
        QPainter p(&picture);
        p.fillRect(0, 0, 10, 20, kRed); // left band
    }
    // A JPEG fixture whose EXIF tag asks viewers for a quarter turn.
    test::writeFile(path("rotated.jpg"), test::jpegRotatedByExif(picture));
    ASSERT_EQ(QImageReader(path("rotated.jpg")).transformation(), QImageIOHandler::TransformationRotate90)
        << "the fixture carries the rotation";

    // Read as a viewer shows it: turned a quarter clockwise, the left band on top.
    const std::optional<QImage> img = Watermark::readImage(path("rotated.jpg"));
    ASSERT_TRUE(img);
    // Turned upright, 40 x 20 becomes 20 x 40 and the left band becomes the top 10 rows, so (10,
    // 2) is red and (10, 37) blue; 12 levels allow for JPEG.
    EXPECT_EQ(img->size(), QSize(20, 40));
    EXPECT_TRUE(near(img->pixel(10, 2), kRed, 12));
    EXPECT_TRUE(near(img->pixel(10, 37), kBlue, 12));

    // The prepared copy stands upright by itself: it carries no orientation tag.
    ASSERT_TRUE(Watermark::applyWatermark(path("rotated.jpg"), test::writePicture(path("mark.png"), 8, 4),
                                          400000, Pos::deadCenter, path("upright.jpg"), 0, 30, 100, 100));
    QImageReader again(path("upright.jpg"));
    EXPECT_EQ(again.transformation(), QImageIOHandler::TransformationNone);
    // The watermark call above has an area of 0, so nothing is drawn. With auto-transform off, the
    // stored pixels are read as they lie, which shows the copy was turned before it was written.
    again.setAutoTransform(false);
    const QImage stored = again.read();
    EXPECT_EQ(stored.size(), QSize(20, 40));
    EXPECT_TRUE(near(stored.pixel(10, 2), kRed, 12));
}

TEST_F(WatermarkFiles, AShortWriteIsAFailureAndKeepsTheOldFile) {
    // A file size limit a little below the encoded size cuts the file short near its end,
    // where the last buffered bytes go out, as a full disk would.
    QImage noise(256, 256, QImage::Format_RGB32);
    quint32 seed = 7;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) {
            // A linear congruential step; the top 24 bits of each state become one pixel's RGB, so
            // compression cannot shrink the file much.
            seed = seed * 1664525u + 1013904223u;
            noise.setPixel(x, y, seed >> 8);
        }
    // The same noise as a pixel buffer, for the movie-frame case.
    PixelBufferRef frame = FrameConversions::pixelBufferFromImage(noise);
    ASSERT_TRUE(frame);
    FrameFile frameFile;
    const struct {
        const char* what;
        QString output;
        std::function<bool(const QString&)> write;
    } cases[] = {
        {"picture", path("out.png"), [&](const QString& p) { return Watermark::writeImage(noise, p, 100); }},
        {"jpeg picture", path("out.jpg"),
         [&](const QString& p) { return Watermark::writeImage(noise, p, 100); }},
        {"movie frame", path("frame.png"),
         [&](const QString& p) {
             return frameFile.write(FrameConversions::imageFromPixelBuffer(*frame), p);
         }},
    };
    QTemporaryDir scratch;
    // Each case first writes the full file in a scratch folder to learn its size, then writes the
    // real output under a limit 100 bytes smaller.
    for (const auto& c : cases) {
        const QString whole = scratch.filePath(QFileInfo(c.output).fileName());
        ASSERT_TRUE(c.write(whole)) << c.what;
        const rlim_t size = static_cast<rlim_t>(QFileInfo(whole).size());
        // Over 1000 bytes, so the cut of 100 falls near the end of the file.
        ASSERT_GT(size, 1000u) << c.what;
        const QByteArray old = QByteArray("earlier result of ") + c.what;
        test::writeFile(c.output, old);
        const QStringList before = entries(dir_.path());
        // In a child process, so that the limit stays there.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Soft and hard limits both sit 100 bytes below the full size.
            const rlimit limit{size - 100, size - 100};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG, as with ENOSPC
            // Captured in the child, so its diagnostic does not mix into the test log.
            testing::internal::CaptureStderr();
            const bool ok = c.write(c.output);
            const QString why = c.output.endsWith(QLatin1String("frame.png")) ? frameFile.lastError()
                                                                              : Watermark::lastError();
            // The child exits 0 only for a refused write whose reason mentions too large, 1 for a
            // write reported as done, and 2 for a refusal without that reason. _exit skips the
            // exit handlers inherited from the parent.
            const bool reasoned = why.contains(QLatin1String("too large"));
            ::_exit(ok ? 1 : reasoned ? 0 : 2);
        }
        int status = 0;
        // WIFEXITED fails the case if the child was killed by a signal instead of exiting.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": 1 = reported as written, 2 = no reason given";
        // The earlier result must survive byte for byte, and no temporary file may stay in the
        // folder.
        EXPECT_EQ(test::readFile(c.output), old) << c.what;
        EXPECT_EQ(entries(dir_.path()), before) << c.what << ": no temporary file is left";
    }
}

TEST_F(WatermarkFiles, ReadsOnlyTheFirstImage) {
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) GTEST_SKIP() << "ffmpeg is needed to make an animated picture";
    QProcess p;
    // An animated 16 x 16 GIF: half a second of red at 2 frames per second, then half a second of
    // blue.
    p.start(ffmpeg,
            {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16:r=2:d=0.5", "-f", "lavfi", "-i",
             "color=c=blue:s=16x16:r=2:d=0.5", "-filter_complex", "[0][1]concat=n=2:v=1", path("two.gif")});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Without at least two frames in the file, the check below would prove nothing.
    ASSERT_GE(QImageReader(path("two.gif")).imageCount(), 2);

    const std::optional<QImage> img = Watermark::readImage(path("two.gif"));
    ASSERT_TRUE(img);
    // The centre pixel is red, so the first frame was read and not the blue one.
    EXPECT_GT(qRed(img->pixel(8, 8)), 200);
    EXPECT_LT(qBlue(img->pixel(8, 8)), 60);
}

TEST(WatermarkCompose, BlendsAtOpacityWithYGrowingUp) {
    const QImage input = solid(200, 100, kBlue);
    const QImage mark = solid(60, 20, kRed);
    for (double opacity : {100.0, 80.0}) {
        SCOPED_TRACE(opacity);
        // Bottom-left: in the painter's rows (y down) the rectangle sits at the bottom.
        const WatermarkLayout l =
            Watermark::computeWatermarkLayout(200, 100, 60, 20, 1000000, Pos::bottomLeft, 10, 30);
        // Area 10 with a budget far above 200 x 100 keeps the picture's size; 10% of 20000 pixels
        // gives a 3:1 mark well over 10 pixels wide.
        ASSERT_GT(l.watermarkWidth, 10);
        const QImage out = Watermark::composeWatermarkedImage(input, mark, l, opacity);
        ASSERT_EQ(out.size(), QSize(200, 100));
        EXPECT_FALSE(out.hasAlphaChannel());
        // The layout's y runs up from the bottom edge, so the mark's top row in painter
        // coordinates is 100 - y - height.
        const int left = static_cast<int>(l.watermarkX);
        const int top = static_cast<int>(100 - l.watermarkY - l.watermarkHeight);
        // Red over blue at the opacity, for example 188 in the red channel at 80%.
        const QColor expected = mix(kRed, kBlue, opacity / 100);
        // Rows near the mark's top, middle and bottom, two columns in from its left edge.
        for (int dy : {1, static_cast<int>(l.watermarkHeight) / 2, static_cast<int>(l.watermarkHeight) - 2})
            EXPECT_TRUE(near(out.pixel(left + 2, top + dy), expected, 2)) << "row " << top + dy;
        EXPECT_TRUE(near(out.pixel(left + 2, top - 2), kBlue, 0)); // above it
        EXPECT_TRUE(
            near(out.pixel(left + 2, 100 - 1 - static_cast<int>(l.watermarkY) + 2), kBlue, 0)); // below
        // Where the mark would land if y were taken as a top-down row; it must stay blue.
        EXPECT_TRUE(
            near(out.pixel(left + 2, static_cast<int>(l.watermarkY) + 2), kBlue, 0)); // mirrored place
    }
}

TEST(WatermarkCompose, DownscaleAveragesFineDetailAndDropsAlpha) {
    // One-pixel stripes shrunk by a non-integer factor must average to grey, not alias.
    QImage stripes(1100, 800, QImage::Format_ARGB32);
    for (int y = 0; y < stripes.height(); ++y)
        for (int x = 0; x < stripes.width(); ++x)
            stripes.setPixel(x, y, (x % 2) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    // A budget of 1100*800/30 = 29333 pixels gives 200 x 146 (29200 pixels). Area 0 draws no mark,
    // so every pixel checked comes from the downscale.
    const WatermarkLayout l =
        Watermark::computeWatermarkLayout(1100, 800, 600, 200, 1100 * 800 / 30, Pos::deadCenter, 0, 30);
    ASSERT_EQ(l.outputWidth, 200);
    const QImage out = Watermark::composeWatermarkedImage(stripes, solid(6, 2, kRed), l, 80);
    ASSERT_EQ(out.size(), QSize(200, 146));
    EXPECT_EQ(out.format(), QImage::Format_RGB32);
    // Every 13th column of row 70: the alternating black and white must average near 127, not land
    // on 0 or 255.
    for (int x = 10; x < 190; x += 13)
        EXPECT_NEAR(qGray(out.pixel(x, 70)), 127, 30) << "column " << x;

    // Transparent parts are laid on white.
    const QImage clear = solid(50, 40, QColor(255, 255, 255, 0), QImage::Format_ARGB32);
    // A budget of 1,000,000 keeps 50 x 40; the centre must come out opaque white with area 0.
    const WatermarkLayout same =
        Watermark::computeWatermarkLayout(50, 40, 6, 2, 1000000, Pos::topLeft, 0, 30);
    const QImage flat = Watermark::composeWatermarkedImage(clear, solid(6, 2, kRed), same, 100);
    EXPECT_EQ(flat.pixel(25, 20), qRgb(255, 255, 255));
}

TEST_F(WatermarkFiles, ApplyScalesMarksAndWrites) {
    const QString input = test::writePicture(path("in.png"), 400, 300, false); // solid (40,120,200)
    const QString mark = path("mark.jpg");
    ASSERT_TRUE(solid(60, 20, kRed).save(mark, "jpeg", 100));

    // A budget of 30000 halves 400 x 300 to 200 x 150, exactly 30000 pixels. The mark at 10% in
    // the top right is checked at its centre, with its y turned into a top-down row.
    ASSERT_TRUE(
        Watermark::applyWatermark(input, mark, 30000, Pos::topRight, path("out.bmp"), 10, 30, 100, 100));
    const QImage out(path("out.bmp"));
    ASSERT_EQ(out.size(), QSize(200, 150));
    const WatermarkLayout l =
        Watermark::computeWatermarkLayout(400, 300, 60, 20, 30000, Pos::topRight, 10, 30);
    const int cx = static_cast<int>(l.watermarkX + l.watermarkWidth / 2);
    const int cy = static_cast<int>(150 - l.watermarkY - l.watermarkHeight / 2);
    EXPECT_TRUE(near(out.pixel(cx, cy), kRed, 12));
    // (20, 140) lies near the bottom left, far from the mark, and BMP keeps the input colour
    // exactly.
    EXPECT_TRUE(near(out.pixel(20, 140), QColor(40, 120, 200), 0));

    // Watermark off: scaled and re-encoded, nothing drawn. Output over its own input.
    ASSERT_TRUE(Watermark::applyWatermark(input, mark, 30000, Pos::deadCenter, input, 0, 30, 80, 100));
    // The output path was the input itself; the file must now hold the scaled input with nothing
    // drawn.
    const QImage replaced(input);
    ASSERT_EQ(replaced.size(), QSize(200, 150));
    for (int y = 0; y < 150; y += 7)
        for (int x = 0; x < 200; x += 7)
            ASSERT_TRUE(near(replaced.pixel(x, y), QColor(40, 120, 200), 0));
}

TEST_F(WatermarkFiles, ApplyWritesNothingWhenAPictureCannotBeRead) {
    const QString input = test::writePicture(path("in.png"), 40, 30);
    const QString mark = path("mark.jpg");
    ASSERT_TRUE(solid(60, 20, kRed).save(mark, "jpeg"));
    const QString out = path("out.jpg");
    struct Case {
        QString input, mark;
        qint64 budget;
        const char* message;
    };
    const Case cases[] = {
        // The input is read first and a failure stops there: one message, even with no mark.
        {path("missing.png"), path("missing-mark.jpg"), 400000, "ERROR: cannot open input image"},
        {input, path("missing-mark.jpg"), 400000, "ERROR: cannot open input image"},
        {input, mark, 0, ""},
    };
    // Every case must fail and leave out.jpg uncreated; with a budget of 0 the failure prints
    // nothing at all.
    for (const Case& c : cases) {
        bool ok = true;
        EXPECT_EQ(stderrOf([&] {
                      ok = Watermark::applyWatermark(c.input, c.mark, c.budget, Pos::deadCenter, out, 0.5, 30,
                                                     80, 100);
                  }),
                  line(c.message));
        EXPECT_FALSE(ok);
        // No output file appears on any failure path, the silent one included.
        EXPECT_FALSE(QFile::exists(out));
    }
}

} // namespace
