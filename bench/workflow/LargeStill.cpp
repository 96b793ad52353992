// SPDX-License-Identifier: GPL-3.0-or-later
// What the app itself costs on a large picture kept at its original size: preparing the style
// tool's copy (decode, watermark, encode) of a 10000x6000 picture, as JPEG and as PNG, and
// the stroke scale's reduction and enlargement around the tool, each against decoding the
// same file alone in the same run; and the process's peak resident memory against the
// decoded picture's size. Run from the build tree: build/bench/bench_large_still [runs]
#include "BenchSupport.h"
#include "StrokeScale.h"
#include "StylizeJob.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <vector>

using namespace kanvo;
using bench::median;

namespace {

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Peak resident memory of this process so far, in MB.
double peakMegabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Median processor and wall seconds of `runs` calls.
template <typename F> std::pair<double, double> measure(int runs, F&& f) {
    std::vector<double> cpu, wall;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        const double start = processorSeconds();
        f();
        cpu.push_back(processorSeconds() - start);
        wall.push_back(clock.nsecsElapsed() * 1e-9);
    }
    return {median(cpu), median(wall)};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir dir;
    std::printf("processor: %s (portable code: Qt's codecs, OpenCV's resampling)\n",
                qPrintable(bench::processorModel()));

    // A photo-like 60 MP picture: gradients, shapes and a fine texture.
    const QSize size(10000, 6000);
    {
        QImage picture(size, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient g(0, 0, size.width(), size.height());
        g.setColorAt(0, QColor(30, 90, 160));
        g.setColorAt(1, QColor(230, 180, 60));
        p.fillRect(picture.rect(), g);
        for (int i = 0; i < 400; ++i)
            p.fillRect((i * 997) % 9700, (i * 613) % 5800, 300, 200, QColor::fromHsv(i * 9 % 360, 200, 220));
        p.end();
        for (int y = 0; y < size.height(); y += 2)
            for (int x = y % 4; x < size.width(); x += 4)
                picture.setPixel(x, y, picture.pixel(x, y) ^ 0x0f0f0f);
        picture.save(dir.filePath("large.jpg"), "jpg", 92);
        picture.save(dir.filePath("large.png"), "png");
    }
    const double decodedMb = double(size.width()) * size.height() * 4 / (1 << 20);
    StylizeSettings settings;
    settings.sizing.originalSize = true;

    double peak = 0;
    for (const char* kind : {"jpg", "png"}) {
        const QString input = dir.filePath(QStringLiteral("large.") + kind);
        const QString folder = dir.filePath(QStringLiteral("work-") + kind + "/");
        QDir().mkpath(folder);
        QString prepared, failure;
        const auto prepare = measure(runs, [&] {
            if (!StylizeJob::prepareStill(input, settings, folder, &prepared, &failure))
                std::fprintf(stderr, "preparation failed: %s\n", qPrintable(failure));
        });
        if (peak == 0) peak = peakMegabytes(); // the first preparation, before anything else grew
        const auto decode = measure(runs, [&] { QImageReader(input).read(); });
        std::printf("%s 10000x6000 prepared at original size: %.2f s processor (%.2f s wall), "
                    "%.2fx of decoding it alone (%.2f s)\n",
                    kind, prepare.first, prepare.second, prepare.first / decode.first, decode.first);
        if (QString(kind) == "jpg") {
            const QString reduced = folder + "reduced.jpg", enlarged = folder + "enlarged.jpg";
            const QSize small = StrokeScale::reducedSize(size, 400, 4);
            const auto reduce = measure(runs, [&] {
                StrokeScale::resampleFile(prepared, small, reduced, Watermark::Use::workingCopy, nullptr);
            });
            const auto enlarge = measure(runs, [&] {
                StrokeScale::resampleFile(reduced, size, enlarged, Watermark::Use::result, nullptr);
            });
            std::printf(
                "stroke scale 400 %%: reduction %.2f s, enlargement %.2f s processor: %.2fx and %.2fx "
                "of decoding the picture alone\n",
                reduce.first, enlarge.first, reduce.first / decode.first, enlarge.first / decode.first);
        }
    }
    std::printf(
        "peak resident memory of the first preparation: %.0f MB, %.2fx the decoded picture (%.0f MB)\n", peak,
        peak / decodedMb, decodedMb);
    return 0;
}
