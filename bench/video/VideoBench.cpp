// SPDX-License-Identifier: GPL-3.0-or-later
// Movie benchmarks. Prints ratios measured in one run:
//   frame overhead share = (operation time - style tool time) / style tool time, per frame,
//     at 640x360 with a real style (target <= 0.15), and at 1920x1080 (target <= 0.10) with
//     the frames per minute;
//   peak memory ratio = peak RSS of a 60 s movie / peak RSS of a 10 s movie, same content,
//     tiny model (target <= 1.1).
// Uses the package beside this executable (../libexec/kanvo/gen, ../share/kanvo) and the
// ffmpeg tool for the test movies.

#include "Bundle.h"
#include "MovieStylizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace kanvo;

namespace {

bool ffmpeg(const QStringList& args) {
    QProcess p;
    p.start("ffmpeg", QStringList{"-nostdin", "-v", "error", "-y"} + args);
    return p.waitForFinished(600000) && p.exitCode() == 0;
}

Result runMovie(const QString& source, const QString& output, const QString& model) {
    MovieStylizer op(source, output, model, {model});
    op.start();
    op.waitUntilFinished();
    return *op.result();
}

long peakRssKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Child mode: one movie, then the peak memory on standard output.
int peakMode(const QStringList& args) {
    Bundle::setRoot(args[0]);
    const Result r = runMovie(args[1], args[2], args[3]);
    if (r.kind != Result::Kind::success) {
        std::fprintf(stderr, "movie failed: %s\n", qPrintable(r.error));
        return 1;
    }
    std::printf("%ld\n", peakRssKiB());
    return 0;
}

long measurePeak(const QString& root, const QString& movie, const QString& output, const QString& model) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--peak", root, movie, output, model});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) return -1;
    return child.readAllStandardOutput().trimmed().toLong();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QTemporaryDir work;
    qputenv("XDG_RUNTIME_DIR", work.path().toUtf8()); // a frame file of our own
    QDir().mkpath(work.filePath("runtime"));
    if (args.value(0) == "--peak" && args.size() == 5) return peakMode(args.mid(1));

    const QString root = QDir(app.applicationDirPath() + "/..").absolutePath();
    const QString realGen = QDir(root).filePath(QStringLiteral("libexec/kanvo/gen"));
    const QString mkmodel = QDir(root).filePath(QStringLiteral("tests/gen-mkmodel"));
    if (!QFile::exists(realGen)) {
        std::fprintf(stderr, "no style tool at %s: build the gen target first\n", qPrintable(realGen));
        return 1;
    }

    // 1. Frame overhead at 640x360 with a real style. The tool is wrapped so that its own
    //    time per frame is logged in the same run.
    const QStringList styles =
        QDir(QDir(root).filePath("share/kanvo/models")).entryList({"*.npz"}, QDir::Files, QDir::Name);
    if (styles.isEmpty()) {
        std::printf("frame overhead: skipped (no real styles in the package)\n");
    } else {
        const QString style = QDir(root).filePath("share/kanvo/models/" + styles.first());
        const QString bundle = work.filePath("bundle");
        QDir().mkpath(QDir(bundle).filePath("libexec/kanvo"));
        QDir().mkpath(QDir(bundle).filePath("share/kanvo"));
        QFile::link(QDir(root).filePath("share/kanvo/Watermark.jpg"),
                    QDir(bundle).filePath("share/kanvo/Watermark.jpg"));
        const QString log = work.filePath("gen-times.log");
        QFile wrapper(QDir(bundle).filePath("libexec/kanvo/gen"));
        wrapper.open(QIODevice::WriteOnly);
        wrapper.write(QStringLiteral("#!/bin/sh\ns=$(date +%s%N)\n\"%1\" \"$@\"\nrc=$?\ne=$(date +%s%N)\n"
                                     "echo $((e - s)) >> \"%2\"\nexit $rc\n")
                          .arg(realGen, log)
                          .toUtf8());
        wrapper.close();
        wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Bundle::setRoot(bundle);

        // One second of each size: the overhead share at 640x360, and what a full-HD movie
        // costs per frame and per minute.
        const struct {
            const char* size;
            int rate;
            bool share;
        } sizes[] = {{"640x360", 12, true}, {"1920x1080", 6, false}};
        for (const auto& sz : sizes) {
            const QString movie = work.filePath(QString("m%1.mp4").arg(sz.size));
            if (!ffmpeg({"-f", "lavfi", "-i",
                         QString("testsrc2=size=%1:rate=%2:duration=1").arg(sz.size).arg(sz.rate), "-c:v",
                         "libx264", "-pix_fmt", "yuv420p", movie})) {
                std::fprintf(stderr, "cannot make the test movie\n");
                return 1;
            }
            runMovie(movie, work.filePath("warm.mov"), style); // warm caches
            QFile::remove(log);
            QElapsedTimer timer;
            timer.start();
            const Result r = runMovie(movie, work.filePath("out.mov"), style);
            const double total = timer.nsecsElapsed() / 1e9;
            if (r.kind != Result::Kind::success) {
                std::fprintf(stderr, "movie failed: %s\n", qPrintable(r.error));
                return 1;
            }
            QFile times(log);
            times.open(QIODevice::ReadOnly);
            double gen = 0;
            int runs = 0;
            for (const QByteArray& line : times.readAll().split('\n'))
                if (!line.trimmed().isEmpty()) gen += line.trimmed().toDouble() / 1e9, ++runs;
            const double genPerFrame = gen / runs;
            const double overheadPerFrame = (total - gen) / runs;
            std::printf("frames at %s (%s, %d frames): %.1f ms per frame outside gen, gen %.1f ms per frame, "
                        "%.1f frames per minute\n",
                        sz.size, qPrintable(styles.first()), runs, overheadPerFrame * 1000,
                        genPerFrame * 1000, 60.0 * runs / total);
            std::printf("frame overhead share at %s: %.3f%s%s\n", sz.size, overheadPerFrame / genPerFrame,
                        sz.share ? " (target <= 0.15)" : " (target <= 0.10)",
                        runs == sz.rate ? "" : "  [frame count differs]");
        }
        Bundle::setRoot({});
    }

    // 2. Peak memory, 60 s against 10 s of the same content, with a tiny model.
    const QString tiny = work.filePath("tiny.model");
    QProcess make;
    make.start(mkmodel, {"--seed", "1", tiny});
    if (!make.waitForFinished(60000) || make.exitCode() != 0) {
        std::fprintf(stderr, "cannot make a tiny model with %s\n", qPrintable(mkmodel));
        return 1;
    }
    long peak[2] = {0, 0};
    const int seconds[2] = {10, 60};
    for (int i = 0; i < 2; ++i) {
        const QString movie = work.filePath(QString("long%1.mp4").arg(seconds[i]));
        const QString d = QString::number(seconds[i]);
        if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10:duration=" + d, "-f", "lavfi", "-i",
                     "sine=duration=" + d, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", movie})) {
            std::fprintf(stderr, "cannot make the test movie\n");
            return 1;
        }
        peak[i] = measurePeak(root, movie, work.filePath(QString("long%1.mov").arg(seconds[i])), tiny);
        if (peak[i] <= 0) return 1;
    }
    std::printf("peak memory: %ld KiB for 10 s, %ld KiB for 60 s\n", peak[0], peak[1]);
    std::printf("peak memory ratio 60 s / 10 s: %.3f (target <= 1.1)\n", double(peak[1]) / peak[0]);
    return 0;
}
