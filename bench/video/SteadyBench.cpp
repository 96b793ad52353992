// SPDX-License-Identifier: GPL-3.0-or-later
// Steady movies benchmark. It makes clips of several kinds from the shared photographs
// (480x272, sensor noise of sigma 2.8 grey levels, then through H.264 at the encoder's
// default quality and back, as a phone's movie would come), stylizes every frame with the
// real style tool and a real style, and runs the steady step over the stylized frames. Per
// clip it prints:
//   flicker: the mean difference (grey levels, R, G, B) between each output frame and the
//     previous output frame moved by the clip's known motion, over the pixels both frames
//     show, steady against plain (lower is steadier);
//   E_warp: the warping error of Lai et al. (mean squared difference of those pixels, on
//     0-1 colours, times 1000), steady and plain;
//   trail: on the moving object, how far steady strays from plain where the object has just
//     been, against how far it strays elsewhere on the background;
//   fade lag: the largest difference in mean brightness between a steady frame and its
//     plain frame (grey levels), on the fade;
//   drift: the difference in mean brightness between steady and plain at the last frame of
//     the long static shot;
//   after cut: the mean difference between the first frame after the cut and its plain frame;
//   blended: the frames the step blended, of those within a shot.
// Then the step's cost per frame against the style tool's at 480x272 and 1920x1080.
// Uses the package beside this executable (../libexec/kanvo/gen, ../share/kanvo/models),
// the shared photographs and the ffmpeg command-line tool; skips with a message when one is
// missing.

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
#include <QStandardPaths>
#include <QTemporaryDir>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <vector>

using namespace kanvo;

namespace {

constexpr int kWidth = 480, kHeight = 272;

// Where a pixel of frame t was in frame t-1; nothing when frame t-1 did not show it.
using Motion = std::function<std::optional<QPointF>(int t, int x, int y)>;

struct Clip {
    const char* name;
    std::vector<PixelBufferRef> sources;
    Motion motion;
    std::vector<bool> cut; // frame t starts a new shot
    std::function<int(int t, int x, int y)>
        age; // moving object: frames since the object covered the pixel (0: now, -1: never)
    bool fade = false;
    bool drift = false;
};

PixelBufferRef copyOf(const PixelBuffer& frame) {
    PixelBufferRef copy = PixelBuffer::create(frame.width(), frame.height());
    std::memcpy(copy->baseAddress(), frame.baseAddress(), frame.dataSize());
    return copy;
}

// Bilinear sample of an RGB32 picture, clamped at its edges.
void sample(const QImage& picture, double x, double y, float rgb[3]) {
    x = std::clamp(x, 0.0, double(picture.width() - 1));
    y = std::clamp(y, 0.0, double(picture.height() - 1));
    const int x0 = std::min(int(x), picture.width() - 2), y0 = std::min(int(y), picture.height() - 2);
    const double fx = x - x0, fy = y - y0;
    const auto* r0 = reinterpret_cast<const QRgb*>(picture.constScanLine(y0));
    const auto* r1 = reinterpret_cast<const QRgb*>(picture.constScanLine(y0 + 1));
    const QRgb p[4] = {r0[x0], r0[x0 + 1], r1[x0], r1[x0 + 1]};
    const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    rgb[0] = rgb[1] = rgb[2] = 0;
    for (int i = 0; i < 4; ++i) {
        rgb[0] += float(w[i] * qRed(p[i]));
        rgb[1] += float(w[i] * qGreen(p[i]));
        rgb[2] += float(w[i] * qBlue(p[i]));
    }
}

// A frame of the scene: pixel (x, y) shows the scene at centre + ((x, y) - frame centre) /
// zoom, times gain, plus noise; `paint` may draw over it (scene coordinates are not used).
PixelBufferRef shoot(const QImage& scene, QPointF centre, double zoom, double gain, std::mt19937& rng,
                     const std::function<bool(int x, int y, float rgb[3])>& paint = nullptr) {
    std::normal_distribution<float> grain(0.f, 2.8f);
    PixelBufferRef frame = PixelBuffer::create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* out = frame->row(y);
        for (int x = 0; x < kWidth; ++x) {
            float rgb[3];
            if (!paint || !paint(x, y, rgb))
                sample(scene, centre.x() + (x - kWidth / 2.0) / zoom, centre.y() + (y - kHeight / 2.0) / zoom,
                       rgb);
            for (int c = 0; c < 3; ++c)
                out[4 * x + 1 + c] =
                    std::uint8_t(std::clamp(float(rgb[c] * gain) + grain(rng), 0.f, 255.f) + 0.5f);
        }
    }
    return frame;
}

// The frames through H.264 at the encoder's default quality and back (the ffmpeg tool).
bool throughH264(std::vector<PixelBufferRef>& frames, const QString& folder) {
    QByteArray raw;
    for (const PixelBufferRef& f : frames)
        for (int y = 0; y < kHeight; ++y)
            raw.append(reinterpret_cast<const char*>(f->row(y)), kWidth * 4);
    const QString movie = folder + "/clip.mp4";
    const QString size = QStringLiteral("%1x%2").arg(kWidth).arg(kHeight);
    QProcess encode;
    encode.start("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "argb", "-s", size,
                            "-r", "25", "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p", movie});
    encode.write(raw);
    encode.closeWriteChannel();
    if (!encode.waitForFinished(-1) || encode.exitCode() != 0) return false;
    QProcess decode;
    decode.start("ffmpeg",
                 {"-nostdin", "-v", "error", "-i", movie, "-f", "rawvideo", "-pix_fmt", "argb", "-"});
    if (!decode.waitForFinished(-1) || decode.exitCode() != 0) return false;
    const QByteArray back = decode.readAllStandardOutput();
    if (back.size() != raw.size()) return false;
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(frames[i]->row(y), back.constData() + (i * kHeight + y) * kWidth * 4, kWidth * 4);
    return true;
}

QImage sceneOf(const QImage& photo, int width, int height, double blur = 0) {
    QImage scene = photo.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB32);
    if (blur > 0) {
        // Soft, out-of-focus areas: the picture made small and large again.
        scene = scene
                    .scaled(int(width / blur), int(height / blur), Qt::IgnoreAspectRatio,
                            Qt::SmoothTransformation)
                    .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_RGB32);
    }
    return scene;
}

std::vector<Clip> makeClips(const QImage& photo, const QImage& other) {
    std::vector<Clip> clips;
    std::mt19937 rng(2024);
    const auto inside = [](QPointF p) {
        return p.x() >= 0 && p.y() >= 0 && p.x() <= kWidth - 1 && p.y() <= kHeight - 1;
    };
    const auto panned = [&](const char* name, const QImage& scene, int frames) {
        Clip clip{name, {}, {}, {}, {}};
        for (int t = 0; t < frames; ++t) {
            clip.sources.push_back(
                shoot(scene, QPointF(kWidth / 2.0 + 20 + 4 * t, scene.height() / 2.0), 1, 1, rng));
            clip.cut.push_back(false);
        }
        clip.motion = [inside](int, int x, int y) -> std::optional<QPointF> {
            const QPointF p(x + 4, y);
            return inside(p) ? std::optional(p) : std::nullopt;
        };
        return clip;
    };
    const QImage textured = sceneOf(photo, 2 * kWidth, kHeight * 3 / 2);
    const QImage soft = sceneOf(photo, 2 * kWidth, kHeight * 3 / 2, 6);
    clips.push_back(panned("textured pan", textured, 24));
    clips.push_back(panned("low-texture pan", soft, 24));

    {
        // Zooming in by 1.5 % a frame about the frame's centre.
        Clip clip{"zoom", {}, {}, {}, {}};
        const QImage scene = sceneOf(photo, kWidth * 5 / 4, kHeight * 5 / 4);
        const QPointF centre(scene.width() / 2.0, scene.height() / 2.0);
        for (int t = 0; t < 24; ++t) {
            clip.sources.push_back(shoot(scene, centre, std::pow(1.015, t), 1, rng));
            clip.cut.push_back(false);
        }
        clip.motion = [inside](int, int x, int y) -> std::optional<QPointF> {
            const QPointF p(kWidth / 2.0 + (x - kWidth / 2.0) / 1.015,
                            kHeight / 2.0 + (y - kHeight / 2.0) / 1.015);
            return inside(p) ? std::optional(p) : std::nullopt;
        };
        clips.push_back(std::move(clip));
    }
    {
        // A 72x72 piece of another picture crossing a still shot, 6 pixels a frame.
        Clip clip{"moving object", {}, {}, {}, {}};
        const QImage scene = sceneOf(photo, kWidth, kHeight);
        const QImage piece = sceneOf(other, 72, 72);
        const auto left = [](int t) { return 60 + 6 * t; };
        const int top = 110;
        const auto covers = [left, top](int t, int x, int y) {
            return x >= left(t) && x < left(t) + 72 && y >= top && y < top + 72;
        };
        for (int t = 0; t < 32; ++t) {
            clip.sources.push_back(shoot(scene, QPointF(kWidth / 2.0, kHeight / 2.0), 1, 1, rng,
                                         [&](int x, int y, float rgb[3]) {
                                             if (!covers(t, x, y)) return false;
                                             sample(piece, x - left(t), y - top, rgb);
                                             return true;
                                         }));
            clip.cut.push_back(false);
        }
        clip.motion = [covers](int t, int x, int y) -> std::optional<QPointF> {
            if (covers(t, x, y)) return QPointF(x - 6, y);
            if (covers(t - 1, x, y)) return std::nullopt; // uncovered just now
            return QPointF(x, y);
        };
        clip.age = [covers](int t, int x, int y) {
            for (int a = 0; a <= t; ++a)
                if (covers(t - a, x, y)) return a;
            return -1;
        };
        clips.push_back(std::move(clip));
    }
    {
        // A still shot fading to a third of its brightness and back, as a cloud passes.
        Clip clip{"fade", {}, {}, {}, {}};
        clip.fade = true;
        const QImage scene = sceneOf(photo, kWidth, kHeight);
        for (int t = 0; t < 40; ++t) {
            const double phase = std::clamp((t - 4) / 16.0, 0.0, 2.0);
            const double gain = 1 - (2.0 / 3) * (phase <= 1 ? phase : 2 - phase);
            clip.sources.push_back(shoot(scene, QPointF(kWidth / 2.0, kHeight / 2.0), 1, gain, rng));
            clip.cut.push_back(false);
        }
        clip.motion = [](int, int x, int y) { return std::optional(QPointF(x, y)); };
        clips.push_back(std::move(clip));
    }
    {
        Clip clip{"static, 100 frames", {}, {}, {}, {}};
        clip.drift = true;
        const QImage scene = sceneOf(photo, kWidth, kHeight);
        for (int t = 0; t < 101; ++t) {
            clip.sources.push_back(shoot(scene, QPointF(kWidth / 2.0, kHeight / 2.0), 1, 1, rng));
            clip.cut.push_back(false);
        }
        clip.motion = [](int, int x, int y) { return std::optional(QPointF(x, y)); };
        clips.push_back(std::move(clip));
    }
    {
        // A pan, then a cut to the other picture panning downwards.
        Clip clip{"cut", {}, {}, {}, {}};
        const QImage second = sceneOf(other, kWidth * 3 / 2, 2 * kHeight);
        for (int t = 0; t < 12; ++t) {
            clip.sources.push_back(
                shoot(textured, QPointF(kWidth / 2.0 + 20 + 4 * t, textured.height() / 2.0), 1, 1, rng));
            clip.cut.push_back(false);
        }
        for (int t = 0; t < 12; ++t) {
            clip.sources.push_back(
                shoot(second, QPointF(second.width() / 2.0, kHeight / 2.0 + 20 + 3 * t), 1, 1, rng));
            clip.cut.push_back(t == 0);
        }
        clip.motion = [inside](int t, int x, int y) -> std::optional<QPointF> {
            const QPointF p = t < 12 ? QPointF(x + 4, y) : QPointF(x, y + 3);
            return inside(p) ? std::optional(p) : std::nullopt;
        };
        clips.push_back(std::move(clip));
    }
    return clips;
}

struct Warping {
    double meanAbs = 0; // grey levels
    double lai = 0;     // mean squared, 0-1 colours
};

// Frame t against frame t-1 moved by the known motion, over the pixels both show, a margin
// of 4 pixels from the edges left out.
Warping warping(const PixelBuffer& now, const PixelBuffer& before, const Clip& clip, int t) {
    double sum = 0, squares = 0;
    long n = 0;
    for (int y = 4; y < kHeight - 4; ++y)
        for (int x = 4; x < kWidth - 4; ++x) {
            const std::optional<QPointF> p = clip.motion(t, x, y);
            if (!p) continue;
            const double px = p->x(), py = p->y();
            const int x0 = std::min(int(px), kWidth - 2), y0 = std::min(int(py), kHeight - 2);
            const double fx = px - x0, fy = py - y0;
            for (int c = 1; c < 4; ++c) {
                const double b = (1 - fx) * (1 - fy) * before.row(y0)[4 * x0 + c] +
                                 fx * (1 - fy) * before.row(y0)[4 * x0 + 4 + c] +
                                 (1 - fx) * fy * before.row(y0 + 1)[4 * x0 + c] +
                                 fx * fy * before.row(y0 + 1)[4 * x0 + 4 + c];
                const double d = double(now.row(y)[4 * x + c]) - b;
                sum += std::abs(d);
                squares += (d / 255) * (d / 255);
                ++n;
            }
        }
    return {sum / double(std::max(1L, n)), squares / double(std::max(1L, n))};
}

double meanDifference(const PixelBuffer& a, const PixelBuffer& b) {
    double sum = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int i = 0; i < kWidth * 4; ++i)
            if (i % 4) sum += std::abs(int(a.row(y)[i]) - int(b.row(y)[i]));
    return sum / (3.0 * kWidth * kHeight);
}

double brightness(const PixelBuffer& f) {
    double sum = 0;
    for (int y = 0; y < f.height(); ++y)
        for (int i = 0; i < f.width() * 4; ++i)
            if (i % 4) sum += f.row(y)[i];
    return sum / (3.0 * f.width() * f.height());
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
    *seconds = double(timer.nsecsElapsed()) / 1e9;
    const QImage result(out);
    if (result.size() != QSize(source.width(), source.height())) return nullptr;
    return FrameConversions().pixelBufferFromImage(result);
}

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct StepCost {
    double wall = 0, cpu = 0; // median seconds per blended frame
};

// The steady step over the stylized frames; the outputs and the step's cost.
std::vector<PixelBufferRef> steadyRun(const Clip& clip, const std::vector<PixelBufferRef>& plain,
                                      int* blended, StepCost* cost = nullptr) {
    SteadyFrames steady;
    std::vector<PixelBufferRef> outputs;
    std::vector<double> wall, cpu;
    *blended = 0;
    for (std::size_t t = 0; t < plain.size(); ++t) {
        PixelBufferRef out = copyOf(*plain[t]);
        QElapsedTimer timer;
        timer.start();
        const double cpu0 = threadSeconds();
        steady.takeSource(*clip.sources[t]);
        steady.steady(*out);
        if (steady.lastReport().blended) {
            ++*blended;
            wall.push_back(double(timer.nsecsElapsed()) / 1e9);
            cpu.push_back(threadSeconds() - cpu0);
        }
        outputs.push_back(out);
    }
    if (cost && !wall.empty()) *cost = {bench::median(wall), bench::median(cpu)};
    return outputs;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString root = QDir(app.applicationDirPath() + "/..").absolutePath();
    const QString gen = QDir(root).filePath("libexec/kanvo/gen");
    const QStringList styles =
        QDir(QDir(root).filePath("share/kanvo/models")).entryList({"*.npz"}, QDir::Files, QDir::Name);
    const QString photoPath = bench::sharedPath(QStringLiteral("testdata/houses_320x240.png"));
    const QString otherPath = bench::sharedPath(QStringLiteral("testdata/houses_250x237.png"));
    if (!QFile::exists(gen)) {
        std::printf("steady movies: skipped (no style tool at %s: build the gen target first)\n",
                    qPrintable(gen));
        return 0;
    }
    if (styles.isEmpty() || !QFile::exists(photoPath) || !QFile::exists(otherPath)) {
        std::printf(
            "steady movies: skipped (needs the real styles in the package and the shared photographs)\n");
        return 0;
    }
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
        std::printf("steady movies: skipped (needs the ffmpeg command-line tool)\n");
        return 0;
    }
    const QString styleName = app.arguments().size() > 1 ? app.arguments().at(1) : styles.first();
    const QString style = QDir(root).filePath("share/kanvo/models/" + styleName);
    const QImage photo = QImage(photoPath).convertToFormat(QImage::Format_RGB32);
    const QImage other = QImage(otherPath).convertToFormat(QImage::Format_RGB32).mirrored(true, false);
    QTemporaryDir work;

    const SteadyFrames settles; // the step settles OpenCV's threading for the process
    std::printf("processor: %s; OpenCV %s, %d threads, %s\n", qPrintable(bench::processorModel()), CV_VERSION,
                cv::getNumThreads(), cv::getCPUFeaturesLine().c_str());
    std::printf("style %s; clips %dx%d with noise, through H.264 (libx264 defaults) and back\n\n",
                qPrintable(styleName), kWidth, kHeight);
    std::printf("%-20s %6s %8s %8s %16s %6s %9s %6s %9s\n", "clip", "frames", "blended", "flicker",
                "E_warp x1000", "trail", "fade lag", "drift", "after cut");
    std::printf("%-20s %6s %8s %8s %16s %6s %9s %6s %9s\n", "", "", "", "st/plain", "steady / plain", "",
                "levels", "levels", "levels");

    std::vector<double> gen480;
    StepCost step480;
    for (Clip& clip : makeClips(photo, other)) {
        if (!throughH264(clip.sources, work.path())) {
            std::printf("the ffmpeg tool could not take the clip through H.264\n");
            return 1;
        }
        std::vector<PixelBufferRef> plain;
        for (const PixelBufferRef& source : clip.sources) {
            double seconds = 0;
            PixelBufferRef out = stylize(gen, style, *source, work.path(), &seconds);
            if (!out) return 1;
            plain.push_back(out);
            gen480.push_back(seconds);
        }
        int blended = 0;
        StepCost cost;
        const std::vector<PixelBufferRef> steady = steadyRun(clip, plain, &blended, &cost);
        if (std::string(clip.name) == "textured pan") step480 = cost;

        Warping steadyWarp, plainWarp;
        int pairs = 0;
        double fadeLag = 0, afterCut = -1, trailNear = 0, trailElsewhere = 0;
        long nearCount = 0, elsewhereCount = 0;
        for (std::size_t t = 0; t < plain.size(); ++t) {
            if (clip.cut[t]) afterCut = meanDifference(*steady[t], *plain[t]);
            if (clip.fade)
                fadeLag = std::max(fadeLag, std::abs(brightness(*steady[t]) - brightness(*plain[t])));
            if (clip.age && t >= 4) {
                for (int y = 0; y < kHeight; ++y)
                    for (int x = 0; x < kWidth; ++x) {
                        const int age = clip.age(int(t), x, y);
                        if (age == 0) continue;
                        double d = 0;
                        for (int c = 1; c < 4; ++c)
                            d += std::abs(int(steady[t]->row(y)[4 * x + c]) -
                                          int(plain[t]->row(y)[4 * x + c]));
                        if (age >= 1 && age <= 4) trailNear += d, ++nearCount;
                        if (age < 0) trailElsewhere += d, ++elsewhereCount;
                    }
            }
            if (t == 0 || clip.cut[t]) continue;
            const Warping s = warping(*steady[t], *steady[t - 1], clip, int(t));
            const Warping p = warping(*plain[t], *plain[t - 1], clip, int(t));
            steadyWarp.meanAbs += s.meanAbs, steadyWarp.lai += s.lai;
            plainWarp.meanAbs += p.meanAbs, plainWarp.lai += p.lai;
            ++pairs;
        }
        int shots = 0;
        for (bool c : clip.cut)
            shots += c;
        const int within = int(plain.size()) - 1 - shots;
        char trail[16] = "-", fade[16] = "-", drift[16] = "-", cut[16] = "-";
        if (clip.age)
            std::snprintf(trail, sizeof trail, "%.2f",
                          (trailNear / double(std::max(1L, nearCount))) /
                              std::max(1e-9, trailElsewhere / double(std::max(1L, elsewhereCount))));
        if (clip.fade) std::snprintf(fade, sizeof fade, "%.2f", fadeLag);
        if (clip.drift)
            std::snprintf(drift, sizeof drift, "%.2f",
                          brightness(*steady.back()) - brightness(*plain.back()));
        if (afterCut >= 0) std::snprintf(cut, sizeof cut, "%.2f", afterCut);
        std::printf("%-20s %6zu %4d/%-3d %8.3f %7.2f / %6.2f %6s %9s %6s %9s\n", clip.name, plain.size(),
                    blended, within, steadyWarp.meanAbs / plainWarp.meanAbs, 1000 * steadyWarp.lai / pairs,
                    1000 * plainWarp.lai / pairs, trail, fade, drift, cut);
        std::fflush(stdout);
    }

    // Cost at 1920x1080: the style tool on one frame, the steady step on a pan.
    const QImage hdScene = sceneOf(photo, 2 * 1920, 1080 * 3 / 2);
    std::mt19937 rng(7);
    std::vector<PixelBufferRef> hdSources;
    for (int t = 0; t < 8; ++t) {
        PixelBufferRef f = PixelBuffer::create(1920, 1080);
        for (int y = 0; y < 1080; ++y) {
            const auto* in = reinterpret_cast<const QRgb*>(hdScene.constScanLine(200 + y)) + 100 + 8 * t;
            for (int x = 0; x < 1920; ++x) {
                f->row(y)[4 * x + 1] = std::uint8_t(qRed(in[x]));
                f->row(y)[4 * x + 2] = std::uint8_t(qGreen(in[x]));
                f->row(y)[4 * x + 3] = std::uint8_t(qBlue(in[x]));
            }
        }
        hdSources.push_back(f);
    }
    double gen1080 = 0;
    const PixelBufferRef stylizedHd = stylize(gen, style, *hdSources[0], work.path(), &gen1080);
    if (!stylizedHd) return 1;
    Clip hd{"hd", hdSources, [](int, int x, int y) { return std::optional(QPointF(x + 8, y)); }, {}, {}};
    hd.cut.assign(hdSources.size(), false);
    int blendedHd = 0;
    StepCost step1080;
    steadyRun(hd, std::vector<PixelBufferRef>(hdSources.size(), stylizedHd), &blendedHd, &step1080);

    const double g480 = bench::median(gen480);
    std::printf("\ncost per frame (median; wall and the step's processor time; gen on every core):\n");
    std::printf("  480x272:   steady step %.1f ms (cpu %.1f ms), gen %.0f ms, share %.3f\n",
                step480.wall * 1000, step480.cpu * 1000, g480 * 1000, step480.wall / g480);
    std::printf("  1920x1080: steady step %.1f ms (cpu %.1f ms), gen %.0f ms, share %.3f (target <= 0.05)\n",
                step1080.wall * 1000, step1080.cpu * 1000, gen1080 * 1000, step1080.wall / gen1080);
    return 0;
}
