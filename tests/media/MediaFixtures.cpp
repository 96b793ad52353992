// SPDX-License-Identifier: GPL-3.0-or-later
#include "MediaFixtures.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QProcess>

#include <cstdio>
#include <random>

namespace kanvo::test {

namespace {
// Runs a tool to the end and returns all it wrote to stdout. `*ok` is true only when the process
// started, finished within the wait, exited normally and returned 0. On failure, the command line
// and the tool's stderr are printed, and whatever stdout was captured is still returned; callers
// check `ok` and drop it.
QByteArray run(const QString& program, const QStringList& args, bool* ok) {
    QProcess p;
    // Keeping the channels separate leaves stderr out of the returned bytes, so the JSON or CSV
    // that callers parse holds only stdout.
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    // The wait is 300000 ms, five minutes. A program that could not be started also makes this
    // false.
    const bool finished = p.waitForFinished(300000);
    *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!*ok)
        std::fprintf(stderr, "%s %s failed: %s\n", qPrintable(program), qPrintable(args.join(' ')),
                     p.readAllStandardError().constData());
    return p.readAllStandardOutput();
}
} // namespace

bool ffmpeg(const QStringList& args) {
    bool ok = false;
    // "-y" lets a rerun overwrite an existing output, and "-nostdin" keeps ffmpeg from reading the
    // terminal.
    run(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-v", "error", "-y"} + args, &ok);
    return ok;
}

QString makeMovie(const QString& path, int width, int height, double seconds, const QStringList& extra,
                  const QString& rate) {
    // For 64x48, rate "25" and 4 seconds this reads "testsrc2=size=64x48:rate=25:duration=4".
    const QString src = QStringLiteral("testsrc2=size=%1x%2:rate=%3:duration=%4")
                            .arg(width)
                            .arg(height)
                            .arg(rate)
                            .arg(seconds);
    // The extra arguments go between the lavfi input and the output path, so they can add more
    // inputs or choose codecs; the path stays last as the output.
    return ffmpeg(QStringList{"-f", "lavfi", "-i", src} + extra + QStringList{path}) ? path : QString();
}

QString stillNoisyMovie(const QString& path, double seconds) {
    QImage scene(96, 64, QImage::Format_RGB32);
    scene.fill(QColor(90, 110, 130));
    {
        QPainter painter(&scene);
        // The fixed seed gives the same 40 rectangles on every run. Each is 4 to 27 pixels wide
        // and 4 to 19 high, placed anywhere in 96x64, so some are clipped at the edges.
        std::mt19937 rng(3);
        for (int i = 0; i < 40; ++i)
            painter.fillRect(int(rng() % 96), int(rng() % 64), 4 + int(rng() % 24), 4 + int(rng() % 16),
                             QColor(int(rng() % 256), int(rng() % 256), int(rng() % 256)));
    }
    const QFileInfo movie(path);
    // The picture takes the movie's name with ".png" in place of its last suffix, in the same
    // directory: "a/still.mkv" gives "a/still.png".
    const QString picture = movie.dir().filePath(movie.completeBaseName() + QStringLiteral(".png"));
    if (!scene.save(picture)) return {};
    // "-loop 1" repeats the one picture, and "allf=t" draws new noise in each frame. "-qp 0" with
    // yuv444p keeps the H.264 lossless and without chroma subsampling.
    return ffmpeg({"-loop", "1", "-framerate", "10", "-i", picture, "-t", QString::number(seconds), "-vf",
                   "noise=alls=12:allf=t", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", path})
               ? path
               : QString();
}

QJsonObject probe(const QString& path) {
    bool ok = false;
    const QByteArray out = run(QStringLiteral("ffprobe"),
                               {"-v", "error", "-of", "json", "-show_streams", "-show_format", path}, &ok);
    // A failed run, or output that is not a JSON object, gives an empty object.
    return ok ? QJsonDocument::fromJson(out).object() : QJsonObject();
}

QList<QJsonObject> probeStreams(const QString& path, const QString& codecType) {
    QList<QJsonObject> result;
    for (const QJsonValue& v : probe(path).value("streams").toArray())
        if (v.toObject().value("codec_type").toString() == codecType) result.append(v.toObject());
    return result;
}

int packetCount(const QString& path, const QString& stream) {
    bool ok = false;
    const QByteArray out = run(QStringLiteral("ffprobe"),
                               {"-v", "error", "-count_packets", "-select_streams", stream, "-show_entries",
                                "stream=nb_read_packets", "-of", "csv=p=0", path},
                               &ok);
    // With "csv=p=0" the output is just the count, such as "25". A failed run gives -1, which
    // never equals a real count.
    return ok ? out.split(',').first().trimmed().toInt() : -1;
}

QStringList videoFrameTimes(const QString& path) {
    bool ok = false;
    const QByteArray out = run(QStringLiteral("ffprobe"),
                               {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "frame=best_effort_timestamp_time", "-of", "csv=p=0", path},
                               &ok);
    QStringList times;
    // Each decoded frame prints one line, such as "0.040000". Blank lines, including the one after
    // the final newline, are skipped.
    for (const QByteArray& line : out.split('\n'))
        if (const QByteArray t = line.split(',').first().trimmed(); !t.isEmpty())
            times.append(QString::fromUtf8(t));
    return times;
}

QString streamDigest(const QString& path, const QString& map) {
    bool ok = false;
    const QByteArray out =
        run(QStringLiteral("ffmpeg"),
            {"-nostdin", "-v", "error", "-i", path, "-map", map, "-c", "copy", "-f", "md5", "-"}, &ok);
    return ok ? QString::fromUtf8(out.trimmed()) : QString();
}

QImage frameAt(const QString& path, double seconds) {
    bool ok = false;
    // With "-ss" before "-i", the input is seeked to the time given to three decimals, e.g. 1.5
    // becomes "1.500". One frame is then written as PNG bytes to stdout.
    const QByteArray png = run(QStringLiteral("ffmpeg"),
                               {"-nostdin", "-v", "error", "-ss", QString::number(seconds, 'f', 3), "-i",
                                path, "-frames:v", "1", "-c:v", "png", "-f", "image2pipe", "-"},
                               &ok);
    // The result is a null image when ffmpeg fails or its output does not decode as PNG.
    return ok ? QImage::fromData(png, "PNG") : QImage();
}

} // namespace kanvo::test
