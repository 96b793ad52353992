// SPDX-License-Identifier: GPL-3.0-or-later
// Steady movies benchmark. On a clip it makes itself from a photograph (a pan of 4 pixels
// a frame, a cut to a second shot panning 3 pixels a frame downwards, sensor noise of
// sigma 2.8 grey levels), stylized by the real style tool with a real style, it prints:
//   flicker: the warping error, the mean difference (grey levels, R, G, B) between each
//     output frame and the previous output frame moved by the source's known motion, over
//     the pixels both frames show, plain against steady (target: steady <= 0.5 x plain),
//     for several blend weights and flow widths;
//   the cut: the mean difference between the first steady frame after the cut and the
//     plain one (target <= 3 grey levels);
//   how far the steady frames stray from the style's own frames and how much of their
//     detail (mean gradient) they keep;
//   the steady step's cost per frame against the style tool's time per frame at 640x360
//     and 1920x1080 (target <= 0.10 at 1920x1080).
// Uses the package beside this executable (../libexec/kanvo/gen, ../share/kanvo/models)
// and the shared test picture; skips with a message when either is missing.

#include "BenchSupport.h"
#include "FrameConversions.h"
#include "SteadyFrames.h"
#include "StyleToolRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace kanvo;

namespace {

struct Motion {
    int dx = 0, dy = 0; // frame t-1 at (x + dx, y + dy) shows what frame t shows at (x, y)
    bool cut = false;   // frame t starts a new shot
};

struct Clip {
    std::vector<PixelBufferRef> sources;
    std::vector<Motion> motion;
};

PixelBufferRef copyOf(const PixelBuffer& frame) {
    PixelBufferRef copy = PixelBuffer::create(frame.width(), frame.height());
    std::memcpy(copy->baseAddress(), frame.baseAddress(), frame.dataSize());
    return copy;
}

// A window of the scene plus Gaussian noise on every colour.
PixelBufferRef shoot(const QImage& scene, int left, int top, int width, int height, std::mt19937& rng) {
    std::normal_distribution<float> grain(0.f, 2.8f);
    PixelBufferRef frame = PixelBuffer::create(width, height);
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(scene.constScanLine(top + y)) + left;
        std::uint8_t* out = frame->row(y);
        for (int x = 0; x < width; ++x) {
            const int rgb[3] = {qRed(in[x]), qGreen(in[x]), qBlue(in[x])};
            for (int c = 0; c < 3; ++c)
                out[4 * x + 1 + c] = std::uint8_t(std::clamp(float(rgb[c]) + grain(rng), 0.f, 255.f) + 0.5f);
        }
    }
    return frame;
}

// Two shots of the photograph: a pan to the right, then, after a cut, the picture turned
// upside down and panned downwards.
Clip makeClip(const QImage& photo, int width, int height, int firstShot, int secondShot) {
    const QImage scene =
        photo.scaled(width * 2, height * 2 + height / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_RGB32);
    const QImage turned = scene.mirrored(true, true);
    std::mt19937 rng(2024);
    Clip clip;
    const int pan = std::max(1, 4 * width / 640);
    for (int t = 0; t < firstShot; ++t) {
        clip.sources.push_back(shoot(scene, width / 8 + pan * t, height / 2, width, height, rng));
        clip.motion.push_back({pan, 0, false});
    }
    const int tilt = std::max(1, 3 * width / 640);
    for (int t = 0; t < secondShot; ++t) {
        clip.sources.push_back(shoot(turned, width / 3, tilt * t, width, height, rng));
        clip.motion.push_back({0, tilt, t == 0});
    }
    return clip;
}

// Mean difference between frame t and frame t-1 moved by the motion, over the pixels both
// frames show.
double warpingError(const PixelBuffer& now, const PixelBuffer& before, const Motion& m) {
    double sum = 0;
    long n = 0;
    for (int y = 0; y < now.height() - m.dy; ++y) {
        const std::uint8_t* a = now.row(y);
        const std::uint8_t* b = before.row(y + m.dy) + 4 * m.dx;
        for (int i = 0; i < (now.width() - m.dx) * 4; ++i)
            if (i % 4) sum += std::abs(int(a[i]) - int(b[i])), ++n;
    }
    return sum / double(n);
}

double meanDifference(const PixelBuffer& a, const PixelBuffer& b) {
    return warpingError(a, b, {});
}

// Mean absolute horizontal and vertical step: the detail a frame carries.
double detail(const PixelBuffer& f) {
    double sum = 0;
    long n = 0;
    for (int y = 0; y + 1 < f.height(); ++y)
        for (int i = 4; i < f.width() * 4; ++i)
            if (i % 4)
                sum += std::abs(int(f.row(y)[i]) - int(f.row(y)[i - 4])) +
                       std::abs(int(f.row(y)[i]) - int(f.row(y + 1)[i])),
                    n += 2;
    return sum / double(n);
}

// Runs the style tool on one frame; the stylized frame, and its time in seconds.
PixelBufferRef stylize(const QString& gen, const QString& style, const PixelBuffer& source,
                       const QString& folder, double* seconds) {
    const QString in = folder + "/frame.png";
    const QString out = folder + "/frame.out.png";
    QFile::remove(out);
    if (!FrameConversions::imageFromPixelBuffer(source).save(in)) return nullptr;
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    tool.start(gen, StyleToolRunner::argumentsFor({in, style, out}));
    if (!tool.waitForFinished(-1) || tool.exitCode() != 0) {
        std::fprintf(stderr, "gen failed: %s\n", tool.readAll().constData());
        return nullptr;
    }
    *seconds = timer.nsecsElapsed() / 1e9;
    const QImage result(out);
    if (result.size() != QSize(source.width(), source.height())) return nullptr;
    return FrameConversions().pixelBufferFromImage(result);
}

struct Outcome {
    double warping = 0;  // mean over the frames within a shot
    double afterCut = 0; // first frame of the second shot against the plain one
    double stray = 0;    // mean difference from the plain frames
    double detail = 0;   // mean detail
    double seconds = 0;  // steady step per blended frame
};

Outcome steadyRun(const Clip& clip, const std::vector<PixelBufferRef>& plain, SteadyFrames::Tuning tuning,
                  std::vector<PixelBufferRef>* outputs = nullptr) {
    SteadyFrames steady(tuning);
    Outcome o;
    PixelBufferRef before;
    int pairs = 0, blended = 0;
    for (std::size_t t = 0; t < plain.size(); ++t) {
        PixelBufferRef out = copyOf(*plain[t]);
        QElapsedTimer timer;
        timer.start();
        steady.takeSource(*clip.sources[t]);
        steady.steady(*out);
        const double s = timer.nsecsElapsed() / 1e9;
        if (steady.lastReport().blended) o.seconds += s, ++blended;
        if (t > 0 && !clip.motion[t].cut) o.warping += warpingError(*out, *before, clip.motion[t]), ++pairs;
        if (clip.motion[t].cut) o.afterCut = meanDifference(*out, *plain[t]);
        o.stray += meanDifference(*out, *plain[t]);
        o.detail += detail(*out);
        if (outputs) outputs->push_back(out);
        before = out;
    }
    o.warping /= pairs;
    o.stray /= double(plain.size());
    o.detail /= double(plain.size());
    o.seconds /= std::max(1, blended);
    return o;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString root = QDir(app.applicationDirPath() + "/..").absolutePath();
    const QString gen = QDir(root).filePath("libexec/kanvo/gen");
    const QStringList styles =
        QDir(QDir(root).filePath("share/kanvo/models")).entryList({"*.npz"}, QDir::Files, QDir::Name);
    const QString photoPath = bench::sharedPath(QStringLiteral("testdata/houses_320x240.png"));
    if (!QFile::exists(gen)) {
        std::printf("steady movies: skipped (no style tool at %s: build the gen target first)\n",
                    qPrintable(gen));
        return 0;
    }
    if (styles.isEmpty() || !QFile::exists(photoPath)) {
        std::printf("steady movies: skipped (needs the real styles in the package and %s)\n",
                    qPrintable(photoPath));
        return 0;
    }
    const QStringList chosen =
        app.arguments().size() > 1 ? app.arguments().mid(1) : QStringList{styles.first()};
    const QImage photo(photoPath);
    QTemporaryDir work;

    const SteadyFrames settles; // the step settles OpenCV's threading for the process
    std::printf("processor: %s; OpenCV %s, %d threads, %s\n", qPrintable(bench::processorModel()), CV_VERSION,
                cv::getNumThreads(), cv::getCPUFeaturesLine().c_str());
    std::printf("steady step defaults: blend weight %.2f, flow width %d\n",
                double(SteadyFrames::kBlendWeight), SteadyFrames::kFlowWidth);

    // 1. Flicker at 640x360.
    const Clip clip = makeClip(photo, 640, 360, 12, 8);
    {
        double source = 0;
        int pairs = 0;
        for (std::size_t t = 1; t < clip.sources.size(); ++t)
            if (!clip.motion[t].cut)
                source += warpingError(*clip.sources[t], *clip.sources[t - 1], clip.motion[t]), ++pairs;
        std::printf("\nclip: 640x360, %zu frames, cut before frame 12; source warping error %.2f\n",
                    clip.sources.size(), source / pairs);
    }
    double gen360 = 0;
    int genRuns = 0;
    for (const QString& styleName : chosen) {
        const QString style = QDir(root).filePath("share/kanvo/models/" + styleName);
        std::vector<PixelBufferRef> plain;
        for (const PixelBufferRef& source : clip.sources) {
            double seconds = 0;
            PixelBufferRef out = stylize(gen, style, *source, work.path(), &seconds);
            if (!out) return 1;
            plain.push_back(out);
            if (plain.size() > 1) gen360 += seconds, ++genRuns; // the first run warms the caches
        }
        double plainWarping = 0, plainDetail = 0;
        int pairs = 0;
        for (std::size_t t = 0; t < plain.size(); ++t) {
            plainDetail += detail(*plain[t]);
            if (t > 0 && !clip.motion[t].cut)
                plainWarping += warpingError(*plain[t], *plain[t - 1], clip.motion[t]), ++pairs;
        }
        plainWarping /= pairs;
        plainDetail /= double(plain.size());
        std::printf("\nstyle %s: plain warping error %.2f, detail %.2f\n", qPrintable(styleName),
                    plainWarping, plainDetail);
        std::printf("  weight  flow width  warping  ratio  after cut  stray  detail kept  ms/frame\n");
        for (const float weight : {0.5f, 0.6f, 0.7f, 0.8f, 0.9f})
            for (const int flowWidth : {320, 480, 640}) {
                if (flowWidth != SteadyFrames::kFlowWidth && weight != SteadyFrames::kBlendWeight) continue;
                const Outcome o = steadyRun(clip, plain, {weight, flowWidth});
                std::printf("  %.2f    %4d        %6.2f  %5.3f  %6.2f     %5.2f  %6.3f       %6.1f%s\n",
                            double(weight), flowWidth, o.warping, o.warping / plainWarping, o.afterCut,
                            o.stray, o.detail / plainDetail, o.seconds * 1000,
                            weight == SteadyFrames::kBlendWeight && flowWidth == SteadyFrames::kFlowWidth
                                ? "  <- default"
                                : "");
            }
        const Outcome o = steadyRun(clip, plain, {});
        std::printf("  flicker ratio steady / plain: %.3f (target <= 0.5)\n", o.warping / plainWarping);
        std::printf("  first frame after the cut: %.2f grey levels from the plain frame (target <= 3)\n",
                    o.afterCut);
    }
    const double steady360 = [&] {
        std::vector<PixelBufferRef> stand;
        for (const PixelBufferRef& s : clip.sources)
            stand.push_back(copyOf(*s)); // the cost does not depend on the style
        return steadyRun(clip, stand, {}).seconds;
    }();
    gen360 /= std::max(1, genRuns);

    // 2. Cost at 1920x1080: the style tool on one frame, the steady step on a pan.
    const Clip hd = makeClip(photo, 1920, 1080, 8, 0);
    double gen1080 = 0;
    const PixelBufferRef stylizedHd =
        stylize(gen, QDir(root).filePath("share/kanvo/models/" + chosen.first()), *hd.sources[0], work.path(),
                &gen1080);
    if (!stylizedHd) return 1;
    std::vector<PixelBufferRef> plainHd(hd.sources.size(), stylizedHd);
    const double steady1080 = steadyRun(hd, plainHd, {}).seconds;

    std::printf("\ncost per frame:\n");
    std::printf("  640x360:   steady step %.1f ms, gen %.0f ms, share %.3f\n", steady360 * 1000,
                gen360 * 1000, steady360 / gen360);
    std::printf("  1920x1080: steady step %.1f ms, gen %.0f ms, share %.3f (target <= 0.10)\n",
                steady1080 * 1000, gen1080 * 1000, steady1080 / gen1080);
    return 0;
}
