// SPDX-License-Identifier: GPL-3.0-or-later
// The frame step: every decoded frame goes through the style tool by way of one scratch
// picture file, and the stylized picture is drawn back into the frame.

#include "MovieStylizer.h"

#include "Bundle.h"
#include "FileStamp.h"
#include "FrameConversions.h"
#include "NotificationNames.h"
#include "SteadyFrames.h"
#include "StyleToolRunner.h"
#include "Watermark.h"
#include "WorkingFolder.h"

#include <QDataStream>
#include <QFile>

#include <cmath>
#include <mutex>
#include <sys/stat.h>

namespace kanvo {

namespace {

// The tool runner serves the whole process, and the frames of one operation's video tracks
// share its frame file: frames take turns.
std::mutex& frameFileMutex() {
    static std::mutex m;
    return m;
}

const char* const kFrameFileTemplate = "/This/Can/Be/Anything.png";
constexpr qint64 kFramePixelBudget = 90000000;

} // namespace

struct MovieStylizer::SteadyTrack {
    SteadyFrames frames;
    QString model; // the style of the chain's frames
};

std::shared_ptr<MovieStylizer::SteadyTrack> MovieStylizer::makeSteadyTrack() {
    return std::make_shared<SteadyTrack>();
}

QByteArray MovieStylizer::chainState(const SteadyTrack& steady) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << steady.model << steady.frames.saveState();
    return bytes;
}

bool MovieStylizer::restoreChain(SteadyTrack& steady, const QByteArray& state) {
    QDataStream in(state);
    QString model;
    QByteArray frames;
    in >> model >> frames;
    if (in.status() != QDataStream::Ok || !steady.frames.restoreState(frames)) return false;
    steady.model = model;
    return true;
}

double MovieStylizer::frameProgress(const MediaTime& presentationTime, const MediaTime& duration,
                                    const MediaTime& rangeStart, const MediaTime& rangeDuration) {
    MediaTime t = presentationTime - rangeStart;
    if (duration.isNumeric()) t = t + duration;
    const double total = rangeDuration.seconds();
    const double done = t.seconds();
    // A movie without a known length has no share to report.
    if (!std::isfinite(total) || total <= 0 || !std::isfinite(done)) return 0;
    return done / total;
}

int MovieStylizer::styleIndex(double progress, int styleCount) {
    if (styleCount <= 0) return -1;
    if (!(progress > 0)) return 0;
    const double scaled = progress * styleCount;
    if (scaled >= styleCount) return styleCount - 1;
    return static_cast<int>(scaled);
}

std::optional<QString> MovieStylizer::stylizeFrame(SampleBuffer& sample, SteadyTrack* steady) {
    const PixelBufferRef& frame = sample.imageBuffer();
    if (!frame) return std::nullopt; // not a decoded frame: it goes to the writer as it is

    const double progress =
        frameProgress(sample.presentationTimeStamp(), sample.duration(), timeRangeStart, timeRangeDuration);
    NotificationCenter::defaultCenter().post(Notifications::movieProgress, progress);

    QString model = modelPath;
    if (model.isEmpty()) {
        if (modelURLS.isEmpty()) return QStringLiteral("there are no style models to run along the movie");
        model = modelURLS.at(styleIndex(progress, int(modelURLS.size())));
    }
    if (steady) {
        // A new style along the timeline starts a new chain: its first frame stands alone.
        if (model != steady->model) steady->frames.reset();
        steady->model = model;
        steady->frames.takeSource(*frame);
    }
    const double seconds = sample.presentationTimeStamp().seconds();
    const QString at = QStringLiteral("the frame at %1 s").arg(seconds, 0, 'f', 3);

    std::lock_guard turn(frameFileMutex());
    if (isCancelled()) return std::nullopt; // stopped: no new tool run; the movie is dropped anyway

    const QString framePath = getEmptySpaceForFilename(QString::fromLatin1(kFrameFileTemplate));
    if (framePath.isEmpty()) return QStringLiteral("no working folder for the movie's frames");

    // The watermark is drawn on the frame in memory, and the frame file written once.
    if (watermarkPicture_.isNull()) {
        const QString watermarkPath =
            Bundle::pathForResource(QStringLiteral("Watermark"), QStringLiteral("jpg"));
        if (watermarkPath.isEmpty()) return QStringLiteral("the watermark picture Watermark.jpg is missing");
        std::optional<QImage> watermark = Watermark::readImage(watermarkPath);
        if (!watermark) return QStringLiteral("cannot read the watermark picture %1").arg(watermarkPath);
        watermarkPicture_ = std::move(*watermark);
    }
    const QImage marked = Watermark::watermarked(
        FrameConversions::imageFromPixelBuffer(*frame), watermarkPicture_, kFramePixelBudget,
        Watermark::IconPosition::bottomRight, watermarkArea_, 30, 100);
    if (marked.isNull()) return QStringLiteral("cannot put the watermark on %1").arg(at);
    if (!frameFile_.write(marked, framePath)) {
        const QString why = frameFile_.lastError();
        return QStringLiteral("cannot write %1 to %2").arg(at, framePath) +
               (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
    }
    // A tuned mix needs the picture exactly as the tool is given it: the file holds these
    // pixels without loss.
    std::optional<QImage> prepared;
    if (!styleMix.isIdentity()) prepared = marked;

    const FileStamp before = FileStamp::of(framePath);
    bool ran;
    QString why;
    {
        StyleToolRunner runner;
        ToolOptions options = toolOptions_;
        options.scratchOutput = true; // read back into the frame at once
        ran =
            runner.run(ToolRun{framePath, model, framePath, options}, &toolStop_) && runner.exitStatus() == 0;
        why = runner.lastErrorLine();
    }
    if (isCancelled()) return std::nullopt;
    const FileStamp after = FileStamp::of(framePath);
    if (!ran || !after.exists || after.sameAs(before)) {
        // Without this check the unstylized frame would slip into the movie.
        return QStringLiteral("gen did not stylize %1%2")
            .arg(at, why.isEmpty() ? QString() : QStringLiteral(" (") + why + QStringLiteral(")"));
    }

    // The window shows the frame as it goes into the movie: a steadied frame once it is
    // steadied (below), any other as the tool made it.
    if (!steady) NotificationCenter::defaultCenter().post(Notifications::displayImage, framePath);

    if (prepared && frameFile_.drawExact(framePath, *frame)) {
        // The tool's picture is in the frame: mixed there with the picture it was given.
        StyleMix::mixIntoFrame(*prepared, *frame, styleMix);
    } else if (prepared) {
        std::optional<QImage> picture = Watermark::readImage(framePath);
        if (!picture || picture->isNull()) return QStringLiteral("cannot read the stylized %1").arg(at);
        fillPixelBufferFromImage(StyleMix::mix(*prepared, *picture, styleMix), *frame);
    } else if (!frameFile_.draw(framePath, *frame)) {
        return QStringLiteral("cannot read the stylized %1").arg(at);
    }
    if (steady) {
        steady->frames.steady(*frame);
        // The frame file takes the steadied frame for the window (a stored PNG, written
        // quickly). Should it fail, the window keeps the last frame it showed; the movie is
        // unharmed.
        if (frameFile_.write(FrameConversions::imageFromPixelBuffer(*frame), framePath))
            NotificationCenter::defaultCenter().post(Notifications::displayImage, framePath);
    }
    // The picture's pixels are now the frame's; a further render of the buffer into itself
    // would change nothing.
    return std::nullopt;
}

void MovieStylizer::fillPixelBufferFromImage(const QImage& image, PixelBuffer& pixelBuffer) {
    FrameConversions::drawImage(image, pixelBuffer);
}

QString MovieStylizer::getEmptySpaceForFilename(const QString& path) {
    return kanvo::getEmptySpaceForFilename(workingFolder_, path);
}

} // namespace kanvo
