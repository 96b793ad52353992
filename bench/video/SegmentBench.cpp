// SPDX-License-Identifier: GPL-3.0-or-later
// What cutting a movie's video into encoder runs of a second costs, so that a stopped movie
// can go on: frames per second, processor time (this process and its tools) and size of a
// whole movie (640x360, 10 s at 25 frames a second) made
//   - in one encoder run (the reference),
//   - in runs of a second, nothing kept,
//   - in runs of a second, each kept in the cache (written and flushed to the disk),
// in turns; medians, and the ratio against the reference. Twice: with a stand-in tool that
// only inverts colours (what is left is the frame file, the encoder and the writing), and
// with gen and a tiny style. `--stand-in-only` skips the second. Uses the package beside this
// executable, the stand-in of the tests and the ffmpeg tool.

#include "BenchSupport.h"
#include "Bundle.h"
#include "KeptFrames.h"
#include "MovieStylizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

using namespace kanvo;

namespace {

constexpr int kFrames = 250;

double processorSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total +=
            double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// The widest routines the encoder is allowed (H264Encoder: AVX2 at most, by the flags).
const char* x264Path() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2"))
        return "AVX2";
    if (__builtin_cpu_supports("avx")) return "AVX";
    return "SSE";
}

struct Mode {
    const char* name;
    qint64 segmentFrames;
    bool keep;
    std::vector<double> wall, cpu;
    qint64 bytes = 0;
};

// The three ways in turns, `rounds` times each after one round to warm up; false on failure.
bool measure(const QString& movie, const QString& style, const QString& folder, int rounds,
             const char* title) {
    Mode modes[] = {{"one encoder run", 1 << 30, false, {}, {}},
                    {"runs of 1 s", 0, false, {}, {}},
                    {"runs of 1 s, kept", 0, true, {}, {}}};
    for (int round = 0; round <= rounds; ++round) {
        for (Mode& mode : modes) {
            const QString out = folder + "/out.mov";
            MovieStylizerOptions options;
            options.segmentFrames = mode.segmentFrames;
            MovieStylizer op(movie, out, style, {style}, options);
            std::shared_ptr<KeptFrames> kept;
            QString why;
            if (mode.keep) kept = KeptFrames::open(QByteArray("bench ") + QByteArray::number(round), &why);
            op.setKeptFrames(kept);
            QElapsedTimer timer;
            timer.start();
            const double cpu0 = processorSeconds();
            op.start();
            op.waitUntilFinished();
            const double wall = timer.nsecsElapsed() / 1e9, cpu = processorSeconds() - cpu0;
            if (op.result()->kind != Result::Kind::success) {
                std::fprintf(stderr, "movie failed: %s\n", qPrintable(op.result()->error));
                return false;
            }
            if (kept) kept->discard();
            if (round == 0) continue; // warming up
            mode.wall.push_back(wall);
            mode.cpu.push_back(cpu);
            mode.bytes = QFileInfo(out).size();
        }
    }
    std::printf("%s (medians of %d):\n", title, rounds);
    const double refWall = bench::median(modes[0].wall), refCpu = bench::median(modes[0].cpu);
    for (const Mode& mode : modes) {
        const double wall = bench::median(mode.wall), cpu = bench::median(mode.cpu);
        std::printf(
            "  %-18s %6.1f frames/s (%.3f of one run), processor %.2f s (%.3f), movie %lld bytes (%.3f)\n",
            mode.name, kFrames / wall, refWall / wall, cpu, cpu / refCpu, qlonglong(mode.bytes),
            double(mode.bytes) / modes[0].bytes);
    }
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    qputenv("XDG_RUNTIME_DIR", work.path().toUtf8());
    qputenv("XDG_CACHE_HOME", work.filePath("cache").toUtf8());
    const QString root = QDir(app.applicationDirPath() + "/..").absolutePath();
    const QString movie = work.filePath("clip.mp4");
    QProcess ff;
    ff.start("ffmpeg",
             {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=640x360:rate=25:duration=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", movie});
    if (!ff.waitForFinished(120000) || ff.exitCode() != 0) {
        std::fprintf(stderr, "cannot make the test movie\n");
        return 1;
    }
    std::printf("processor: %s; x264 routines: %s; %d frames at 640x360\n",
                qPrintable(bench::processorModel()), x264Path(), kFrames);
    std::fflush(stdout);

    const QString standIn = QDir(root).filePath("tests/kanvo_fake_gen");
    if (QFileInfo(standIn).isExecutable()) {
        const QString bundle = work.filePath("stand-in");
        QDir().mkpath(bundle + "/libexec/kanvo");
        QDir().mkpath(bundle + "/share/kanvo");
        QFile::link(standIn, bundle + "/libexec/kanvo/gen");
        QFile::link(QDir(root).filePath("share/kanvo/Watermark.jpg"), bundle + "/share/kanvo/Watermark.jpg");
        const QString negate = work.filePath("negate.model");
        QFile model(negate);
        model.open(QIODevice::WriteOnly);
        model.write("negate\n");
        model.close();
        Bundle::setRoot(bundle);
        if (!measure(movie, negate, work.path(), 5, "stand-in tool, no network")) return 1;
    } else {
        std::printf("stand-in tool: skipped (build the kanvo_fake_gen target)\n");
    }
    if (app.arguments().contains("--stand-in-only")) return 0;

    Bundle::setRoot(root);
    const QString tiny = work.filePath("tiny.model");
    QProcess make;
    make.start(QDir(root).filePath("tests/gen-mkmodel"), {"--seed", "1", tiny});
    if (!make.waitForFinished(60000) || make.exitCode() != 0) {
        std::fprintf(stderr, "cannot make a tiny style (build the gen-mkmodel target)\n");
        return 1;
    }
    return measure(movie, tiny, work.path(), 3, "gen with a tiny style") ? 0 : 1;
}
