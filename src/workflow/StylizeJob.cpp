// SPDX-License-Identifier: GPL-3.0-or-later
#include "StylizeJob.h"

#include "Bundle.h"
#include "Files.h"
#include "KeptFrames.h"
#include "MediaKinds.h"
#include "MovieStylizer.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "OutputName.h"
#include "Paths.h"
#include "SettingsKeys.h"
#include "StrokeScale.h"
#include "StyleToolRunner.h"
#include "UserDefaults.h"
#include "Watermark.h"
#include "WorkingFolder.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kanvo {

namespace {
// Console pieces one still's tool run writes (sixteen lines of two pieces each).
constexpr double kPiecesPerStill = 32.0;
// The smallest picture side the style network takes.
constexpr int kMinPictureSide = 4;
} // namespace

// ---------------------------------------------------------------- settings

double StylizeSettings::storedMaxMegapixels() {
    // An absent key and a stored zero both give 0.4 megapixels. Any other stored value, negative
    // or not, is passed on as it is, and pixelBudget() turns down the values it cannot use.
    if (!UserDefaults::contains(SettingsKeys::maxPixels)) return 0.4;
    const double v = UserDefaults::doubleForKey(SettingsKeys::maxPixels);
    return v == 0.0 ? 0.4 : v;
}

// Only the strength and the colour choice are set from the defaults; every other field of
// StyleMixOptions keeps its default value.
StyleMixOptions StylizeSettings::storedStyleMix() {
    StyleMixOptions options;
    // A stored strength that is not a whole percentage is not guessed at (a rounded 0.001
    // would make the style vanish): the full style is taken instead, and said so.
    options.strengthPercent =
        static_cast<int>(UserDefaults::doubleInRange(SettingsKeys::styleStrength, 0, 100, 100, true));
    options.keepOriginalColours = UserDefaults::boolForKey(SettingsKeys::keepOriginalColours);
    return options;
}

// The stroke scale is read within kMinStrokeScale to kMaxStrokeScale with 100 as its default. At
// 100, runStyle() hands the prepared picture to the tool unchanged and does no resampling.
PictureSizing StylizeSettings::storedSizing() {
    PictureSizing sizing;
    sizing.originalSize = UserDefaults::boolForKey(SettingsKeys::originalSize);
    sizing.strokeScalePercent = static_cast<int>(
        UserDefaults::doubleInRange(SettingsKeys::strokeScale, kMinStrokeScale, kMaxStrokeScale, 100, true));
    return sizing;
}

// The result is a plain value. Defaults changed after this call do not reach settings that were
// already read, such as a request's copy.
StylizeSettings StylizeSettings::fromUserDefaults() {
    StylizeSettings s;
    s.maxMegapixels = storedMaxMegapixels();
    s.removeWatermark = UserDefaults::boolForKey(SettingsKeys::removeWatermarkChecked);
    // Stored true at the window's first load; a run before that (the command line) takes
    // the same default.
    s.allStylesOneVideo = !UserDefaults::contains(SettingsKeys::allStylesOneVideo) ||
                          UserDefaults::boolForKey(SettingsKeys::allStylesOneVideo);
    s.steadyMovies = UserDefaults::boolForKey(SettingsKeys::steadyMovies);
    // The movie quality replaces the built-in value only when the stored object converts to an
    // integer within the H.264 CRF range 0 to 51. A text value or 60 leaves the default in place.
    bool quality = false;
    const int crf = UserDefaults::objectForKey(SettingsKeys::movieQuality).toInt(&quality);
    if (quality && crf >= 0 && crf <= 51) s.movieQuality = crf;
    s.styleMix = storedStyleMix();
    s.sizing = storedSizing();
    s.tool.exact = UserDefaults::boolForKey(SettingsKeys::exactColours);
    // When no pass phrase is stored, the tool's built-in default phrase is used.
    s.tool.passPhrase = UserDefaults::stringForKey(SettingsKeys::modelPassPhrase,
                                                   QString::fromLatin1(ToolOptions::defaultPassPhrase));
    return s;
}

// Megapixels become a pixel count, so 0.4 gives 400000. The result is empty for NaN, for infinity,
// for less than one pixel (0.0000005 gives 0.5) and for counts too large for qint64.
// prepareStill() treats an empty budget as a failure.
std::optional<qint64> StylizeSettings::pixelBudget() const {
    if (sizing.originalSize) return std::numeric_limits<qint64>::max(); // never scaled
    const double pixels = maxMegapixels * 1000000.0;
    if (!std::isfinite(pixels) || pixels < 1.0 || pixels >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(pixels);
}

// ---------------------------------------------------------------- naming and preparation

QString StylizeJob::modelTitle(const QString& modelPath) {
    return Bundle::styleName(modelPath); // the file name with up to two extensions removed
}

bool StylizeJob::isMoviePath(const QString& path) {
    return kanvo::isMoviePath(path);
}

QStringList StylizeJob::installedModels() {
    return Bundle::styleFiles(); // the package's styles, then the user's own
}

// The result is empty when there is no Pictures folder. runStyle() then rejects it because an
// empty path is not absolute.
QString StylizeJob::defaultOutputFolder() {
    const QString pictures = picturesFolder();
    return pictures.isEmpty() ? QString() : pictures + QStringLiteral("/Kanvo");
}

// mkpath also makes any missing parents. The result is false when making the folder fails, when
// the path names a non-folder, or when the folder is not writable.
bool StylizeJob::usableOutputFolder(const QString& folder) {
    return QDir().mkpath(folder) && QFileInfo(folder).isDir() && QFileInfo(folder).isWritable();
}

QString StylizeJob::outputMediaFilename(const QString& folder, const QString& inputPath,
                                        const QString& modelPath, bool movie, double maxMegapixels,
                                        const StyleMixOptions& mix, bool steady,
                                        const PictureSizing& sizing) {
    // A folder that cannot be made is only reported on the console. The path is still returned, so
    // the later write is where the failure shows.
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        std::printf("couldnt create folder: %s\n", qPrintable(folder));
        std::fflush(stdout);
    }
    // A movie's name leaves out the megapixel limit and the picture sizing, since neither applies
    // to it. The steady mark is included only for movies.
    return folder + QLatin1Char('/') +
           outputFileName(QFileInfo(inputPath).fileName(), modelTitle(modelPath),
                          movie ? std::nullopt : std::optional<double>(maxMegapixels), mix, movie && steady,
                          movie ? PictureSizing{} : sizing);
}

// The input is copied into the working folder, scaled to the pixel budget and watermarked, then
// checked for minimum size. Each failure gives a sentence for failureText().
bool StylizeJob::prepareStill(const QString& input, const StylizeSettings& settings,
                              const QString& workingFolder, QString* prepared, QString* failure) {
    auto fail = [&](const QString& why) {
        if (failure) *failure = why;
        return false;
    };
    // *prepared is set before any check. The caller's outcome therefore names the copy even when a
    // later step fails.
    const QString editable = getEmptySpaceForFilename(workingFolder, input);
    if (prepared) *prepared = editable;
    if (editable.isEmpty()) return fail(tr("the private working folder could not be made"));
    const QString watermark = Bundle::pathForResource(QStringLiteral("Watermark"), QStringLiteral("jpg"));
    if (watermark.isEmpty()) return fail(tr("the watermark picture is missing from the application"));
    // Removing the watermark is done by giving it a zero area, so the copy is still written
    // through the same call.
    const double watermarkArea = settings.removeWatermark ? 0.0 : 0.5;
    const auto budget = settings.pixelBudget();
    if (!budget) return fail(tr("the picture size limit in the settings is not usable"));
    if (!Watermark::applyWatermark(input, watermark, *budget, Watermark::IconPosition::deadCenter, editable,
                                   watermarkArea, 30, 80, 100))
        return fail(
            tr("the picture could not be read or prepared") +
            (Watermark::lastError().isEmpty() ? QString() : QStringLiteral(": ") + Watermark::lastError()));
    // The style network needs a few pixels each way; said of the user's file, not the copy.
    const QSize size = QImageReader(editable).size();
    // An unreadable copy gives QImageReader's invalid size of -1 by -1 and fails here too. So does
    // a long strip such as 2000×3.
    if (size.width() < kMinPictureSide || size.height() < kMinPictureSide)
        return fail(tr("%1 is %2\u00d7%3 pixels after scaling to the megapixel limit, too small: the style "
                       "needs at least %4\u00d7%4 pixels")
                        .arg(QFileInfo(input).fileName())
                        .arg(size.width())
                        .arg(size.height())
                        .arg(kMinPictureSide));
    return true;
}

// An empty error is replaced with a sentence saying the tool wrote nothing, so the message never
// ends in a bare colon.
QString StylizeJob::failureText(const QString& modelPath, const QString& error) {
    return tr("Could not create the media with the style \u201c%1\u201d: %2")
        .arg(modelTitle(modelPath), error.isEmpty() ? tr("the style tool wrote nothing") : error);
}

// ---------------------------------------------------------------- the run

StylizeJob::StylizeJob(StylizeRequest request, QObject* parent)
    : QObject(parent), request_(std::move(request)) {
    // Outcome is registered so that styleFinished can carry it across queued connections between
    // threads.
    qRegisterMetaType<kanvo::StylizeJob::Outcome>();
}

// The working folder and any copies left in it go when the job is destroyed, even if run() never
// reached its end.
StylizeJob::~StylizeJob() {
    removeWorkingFolder();
}

// The result is empty before the first ensureWorkingFolder() and after removeWorkingFolder().
QString StylizeJob::workingFolder() const {
    std::lock_guard lock(mutex_);
    return folder_ ? folder_->path() : QString();
}

// The folder is created on first use and recreated only when it has become invalid. Until then,
// every step of a run gets the same path, so the prepared copy and the tool output share one
// folder.
QString StylizeJob::ensureWorkingFolder() {
    std::lock_guard lock(mutex_);
    if (!folder_ || !folder_->isValid()) folder_ = std::make_unique<JobFolder>();
    return folder_->path();
}

// The folder is taken out under the lock and destroyed after the lock is released. Callers of
// workingFolder() therefore do not wait while files are removed.
void StylizeJob::removeWorkingFolder() {
    std::unique_ptr<JobFolder> folder;
    {
        std::lock_guard lock(mutex_);
        folder = std::move(folder_);
    }
    // The folder goes with everything in it (prepared copies, the movie's frame file).
}

// A single requested style always wins. Otherwise the models run in reverse order, so [A, B, C]
// runs C, B, A. One movie through all styles yields only the last model, whose name the output
// carries.
QStringList StylizeJob::stylesToRun() const {
    if (!request_.style.isEmpty()) return {request_.style};
    if (request_.models.isEmpty()) return {};
    // One movie through every style is named after the last style.
    if (request_.movie && request_.settings.allStylesOneVideo) return {request_.models.last()};
    QStringList out;
    for (qsizetype i = request_.models.size() - 1; i >= 0; --i)
        out << request_.models.at(i); // the last style first
    return out;
}

// Both lists are copied under the lock, so other threads can read them while run() is still
// appending.
QStringList StylizeJob::results() const {
    std::lock_guard lock(mutex_);
    return results_;
}

QStringList StylizeJob::failedStyles() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void StylizeJob::run() {
    const QStringList styles = stylesToRun();
    {
        std::lock_guard lock(mutex_);
        // Counting at least one style keeps emitProgress() from dividing by zero when the list is
        // empty.
        styleCount_ = std::max<int>(1, int(styles.size()));
        stylesDone_ = 0;
    }
    // With no styles, the failure is reported only if no stop was asked for. finished is emitted
    // either way, so listeners always see the run end.
    if (styles.isEmpty()) {
        if (!isStopped())
            emit failed({}, tr("No styles are installed: put .npz or .model files into %1")
                                .arg(Bundle::resourcePath() + QStringLiteral("/models")));
        emit finished();
        return;
    }

    auto& nc = NotificationCenter::defaultCenter();
    // These observers turn notifications posted during runStyle() into progress and picture
    // signals. Their tokens live until run() returns.
    const NotificationCenter::Token text = nc.addObserver(Notifications::toolText, [this](const Payload& p) {
        if (const QString* s = payloadString(p)) onToolText(*s);
    });
    const NotificationCenter::Token fraction =
        nc.addObserver(Notifications::movieProgress, [this](const Payload& p) {
            if (const double* f = payloadNumber(p)) onMovieFraction(*f);
        });
    const NotificationCenter::Token frames =
        nc.addObserver(Notifications::displayImage, [this](const Payload& p) {
            const QString* path = payloadString(p);
            if (path && !isStopped()) emit pictureToShow(*path);
        });

    for (const QString& style : styles) {
        if (isStopped()) break;
        {
            std::lock_guard lock(mutex_);
            // The per-style counters are cleared before styleStarted. The first emitProgress() of
            // a style then shows exactly stylesDone_/styleCount_.
            pieces_ = movieFraction_ = frameShare_ = 0;
            frame_ = 0;
        }
        emit styleStarted(style);
        emitProgress();
        Outcome outcome = runStyle(style);
        // A stop raised while the style ran overrides its outcome. A result finished at that
        // moment is then neither listed nor announced.
        if (isStopped()) outcome.stopped = true;
        if (!outcome.stopped) {
            std::lock_guard lock(mutex_);
            if (outcome.made) results_ << outcome.outputPath;
            // A movie made from a damaged source is kept, and still counts as a failure.
            if (!outcome.made || !outcome.warning.isEmpty()) failed_ << modelTitle(style);
        }
        if (!outcome.stopped) {
            if (outcome.made) {
                emit resultMade(style, outcome.outputPath);
                // Only stills are shown here; movies show their frames through the displayImage
                // observer.
                if (!request_.movie) emit pictureToShow(outcome.outputPath);
                if (!outcome.warning.isEmpty())
                    emit failed(style, tr("The media with the style \u201c%1\u201d was made from part of its "
                                          "source: %2")
                                           .arg(modelTitle(style), outcome.warning));
            } else {
                emit failed(style, failureText(style, outcome.error));
            }
        }
        // styleFinished is also emitted for a stopped style. The loop then leaves before that
        // style is counted as done.
        emit styleFinished(outcome);
        if (outcome.stopped) break;
        {
            // The finished style counts whole; its own share starts afresh with the next one.
            std::lock_guard lock(mutex_);
            // With three styles, finishing the first brings progress to exactly 1/3.
            ++stylesDone_;
            pieces_ = movieFraction_ = frameShare_ = 0;
        }
        emitProgress();
    }
    // The working folder is removed after the last style and also after a stop.
    removeWorkingFolder();
    emit finished();
}

namespace {
// The suffix goes before the extension only when the last dot comes after the last slash.
// "/x/clip.mp4" plus " try 5s" gives "/x/clip try 5s.mp4", while "/a.b/clip" gives "/a.b/clip try
// 5s".
QString withSuffix(const QString& path, const QString& suffix) {
    if (suffix.isEmpty()) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash ? path.left(dot) + suffix + path.mid(dot) : path + suffix;
}
} // namespace

namespace {
// Output folders this process has cleared of the working files that killed processes left.
std::mutex sweptMutex;
// These are folder paths as given by QFileInfo::absolutePath(), each kept for the life of the
// process.
QSet<QString> sweptFolders;

void sweepOutputFolderOnce(const QString& folder) {
    {
        std::lock_guard lock(sweptMutex);
        // The folder is marked before it is swept. Two jobs arriving at the same time therefore
        // never both sweep it, and the second does not wait for the first sweep.
        if (sweptFolders.contains(folder)) return;
        sweptFolders.insert(folder);
    }
    removeLeftoverWorkingFiles(folder);
}
} // namespace

// One style is run on the request's input, for either a movie or a still. The result lands at the
// output path, and the outcome records made, stopped or an error sentence.
StylizeJob::Outcome StylizeJob::runStyle(const QString& modelPath) {
    Outcome outcome;
    outcome.modelPath = modelPath;
    const QString& input = request_.input;
    // An empty input is reported as stopped. run() then neither lists it as failed nor announces
    // anything for it.
    if (input.isEmpty() || isStopped()) {
        outcome.stopped = true; // nothing to do is not a failure of the style
        return outcome;
    }
    const QString folder = request_.outputFolder.isEmpty() ? defaultOutputFolder() : request_.outputFolder;
    const StylizeSettings& settings = request_.settings;
    // This catches both an empty default folder and a relative folder given in the request.
    if (!QDir::isAbsolutePath(folder)) { // no Pictures folder: nowhere to put the result
        outcome.error = tr("there is no Pictures folder to put the result in");
        return outcome;
    }

    if (request_.movie) {
        // When all styles go into one movie, the stylizer gets an empty model path together with
        // the whole model list.
        outcome.holdsAllStyles = request_.style.isEmpty() && settings.allStylesOneVideo;
        const bool trial = request_.trialSeconds > 0;
        // The trial suffix comes before the request's own suffix. trialSuffix(5, 12) followed by "
        // x" gives "clip try 5s from 12s x.mp4".
        const QString out =
            withSuffix(outputMediaFilename(folder, input, modelPath, true, settings.maxMegapixels,
                                           settings.styleMix, settings.steadyMovies),
                       (trial ? trialSuffix(request_.trialSeconds, request_.trialFrom) : QString()) +
                           request_.nameSuffix);
        outcome.outputPath = out;
        // The folder that is swept is the one actually holding the output, after withSuffix.
        sweepOutputFolderOnce(QFileInfo(out).absolutePath());
        const QString working = ensureWorkingFolder();
        if (working.isEmpty()) {
            outcome.error = tr("the private working folder could not be made");
            return outcome;
        }
        MovieStylizer operation(input, out, outcome.holdsAllStyles ? QString() : modelPath, request_.models,
                                MovieStylizerOptions{settings.steadyMovies, settings.movieQuality,
                                                     trial ? request_.trialFrom : 0.0,
                                                     request_.trialSeconds});
        std::shared_ptr<KeptFrames> kept;
        // Trial runs never store or reuse frames. The kept-frames store is pruned before each
        // open.
        if (request_.keepFrames && !trial) {
            KeptFrames::prune();
            QString why;
            const QByteArray identity =
                movieIdentity(request_, outcome.holdsAllStyles ? QString() : modelPath);
            // An empty identity, which happens when the input cannot be opened, means no frames
            // are kept, and no reason is printed.
            if (!identity.isEmpty()) kept = KeptFrames::open(identity, &why);
            if (!kept && !why.isEmpty())
                std::fprintf(stderr, "the finished frames are not kept: %s\n", qPrintable(why));
            operation.setKeptFrames(kept);
            // Resuming at frame 101 of 500 sets frame_ to 100. Each later movieProgress notice
            // then counts one more frame.
            operation.setResumeObserver([this](qint64 frame, qint64 total) {
                {
                    std::lock_guard lock(mutex_);
                    frame_ = int(frame - 1); // the frames before it are made
                }
                emit resuming(int(frame), int(total));
            });
        }
        operation.setRemoveWatermark(settings.removeWatermark);
        operation.setWorkingFolder(working);
        operation.setStyleMix(settings.styleMix);
        operation.setToolOptions(settings.tool);
        operation.setStopRequest(&stopped_); // raised already, the movie is cancelled at once
        operation.start();
        // This blocks the job's thread until the movie ends, is cancelled or fails.
        operation.waitUntilFinished();
        const auto result = operation.result();
        // Success also requires the output file to exist. Kept frames are thrown away only in that
        // case, so a failed or stopped movie can resume later.
        if (result && result->kind == Result::Kind::success && QFileInfo(out).isFile()) {
            outcome.made = true;
            outcome.warning = result->warning;
            if (kept) kept->discard(); // the movie is made: its kept frames are of no more use
        } else if (isStopped() || (result && result->kind == Result::Kind::cancellation)) {
            outcome.stopped = true;
        } else {
            outcome.error = result ? result->error : tr("the movie could not be made");
            // The operation's own code for a video track without a frame that decodes.
            if (outcome.error == describe(MovieStylizerError::noMediaData))
                outcome.error = tr("no frame of the movie's video could be read (noMediaData)");
        }
        return outcome;
    }

    QString failure;
    // An empty working folder makes prepareStill() fail with its own sentence.
    if (!prepareStill(input, settings, ensureWorkingFolder(), &outcome.preparedPath, &failure)) {
        outcome.error = failure;
        return outcome;
    }
    // The output is named from the prepared copy's file name and carries the sizing, the megapixel
    // limit and the mix.
    const QString out =
        withSuffix(outputMediaFilename(folder, outcome.preparedPath, modelPath, false, settings.maxMegapixels,
                                       settings.styleMix, false, settings.sizing),
                   request_.nameSuffix);
    outcome.outputPath = out;
    sweepOutputFolderOnce(QFileInfo(out).absolutePath());
    // Larger or finer strokes: the tool works on a copy reduced by the stroke scale, and its
    // result is enlarged back to the prepared picture's size.
    QString toolInput = outcome.preparedPath;
    // The prepared size is read before the tool runs, because the reduced result must be enlarged
    // back to it.
    const QSize fullSize = QImageReader(outcome.preparedPath).size();
    if (settings.sizing.strokeScalePercent != 100) {
        toolInput = getEmptySpaceForFilename(ensureWorkingFolder(),
                                             QStringLiteral("strokes ") + QFileInfo(input).fileName());
        const QSize reduced =
            StrokeScale::reducedSize(fullSize, settings.sizing.strokeScalePercent, kMinPictureSide);
        // On failure, resampleFile() has written the reason into outcome.error, and the outcome is
        // returned unmade.
        if (!StrokeScale::resampleFile(outcome.preparedPath, reduced, toolInput, Watermark::Use::workingCopy,
                                       &outcome.error))
            return outcome;
    }
    // The tool writes into the job's own folder, which no other process shares; only a
    // picture that this run's tool made and reported made (exit status 0) is put at the
    // output path, so an earlier result of that name stays until the new one is whole and
    // another process's file can never pass for this run's result.
    const QString toolOutput = getEmptySpaceForFilename(ensureWorkingFolder(), QStringLiteral("result ") +
                                                                                   QFileInfo(out).fileName());
    StyleToolRunner runner;
    // run() returns false when the stop request ended the tool. A stop raised right after the tool
    // ends is caught by isStopped().
    const bool notStopped = runner.run(ToolRun{toolInput, modelPath, toolOutput, settings.tool}, &stopped_);
    if (!notStopped || isStopped()) {
        outcome.stopped = true;
    } else if (runner.exitStatus() == 0 && isRegularFile(toolOutput)) {
        QString why;
        if (toolInput != outcome.preparedPath &&
            !StrokeScale::resampleFile(toolOutput, fullSize, toolOutput, Watermark::Use::result, &why))
            outcome.error = why;
        else if (placeStillResult(outcome.preparedPath, toolOutput, out, &why))
            outcome.made = true;
        else
            outcome.error = why;
    } else {
        // The error is chosen in this order: the tool's last error line, then a positive exit
        // status, then an abnormal end (negative), and finally a zero status with no file.
        const QString line = runner.lastErrorLine();
        if (!line.isEmpty())
            outcome.error = line;
        else if (runner.exitStatus() > 0)
            outcome.error = tr("the style tool failed (exit status %1)").arg(runner.exitStatus());
        else if (runner.exitStatus() < 0)
            outcome.error = tr("the style tool ended without finishing the picture");
        else
            outcome.error = tr("the style tool wrote no picture");
    }
    return outcome;
}

// QString::arg(double) drops needless decimals, so 5 and 2.5 give " try 5s" and " try 2.5s". A
// start of 0 adds nothing.
QString StylizeJob::trialSuffix(double seconds, double from) {
    QString suffix = QStringLiteral(" try %1s").arg(seconds);
    if (from > 0) suffix += QStringLiteral(" from %1s").arg(from);
    return suffix;
}

// The key under which a movie's finished frames are kept. A change to the input, the styles, the
// settings that alter frames or the tool's arguments gives another key, so frames are never reused
// across those changes.
QByteArray StylizeJob::movieIdentity(const StylizeRequest& request, const QString& modelPath) {
    constexpr qint64 kDigestSpan = 1 << 20;
    QFile file(request.input);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QFileInfo info(request.input);
    QCryptographicHash content(QCryptographicHash::Sha256);
    content.addData(file.read(kDigestSpan));
    // Only the first and last mebibyte are hashed. Seeking to at least the span keeps the two
    // reads from overlapping: a 1.5 MiB file is read as 0–1 MiB, then 1–1.5 MiB.
    if (file.size() > kDigestSpan && file.seek(std::max(kDigestSpan, file.size() - kDigestSpan)))
        content.addData(file.read(kDigestSpan));

    QByteArray identity;
    QDataStream out(&identity, QIODevice::WriteOnly);
    // The format label and the application version are part of the key, so a new version never
    // reuses old frames.
    out << QStringLiteral("kanvo movie job 1") << QCoreApplication::applicationVersion();
    out << info.canonicalFilePath() << qint64(file.size()) << qint64(info.lastModified().toMSecsSinceEpoch())
        << content.result();
    // The styles that paint the frames: one, or all of them along the timeline.
    const QStringList styles = modelPath.isEmpty() ? request.models : QStringList{modelPath};
    for (const QString& style : styles) {
        const QFileInfo s(style);
        out << s.canonicalFilePath() << qint64(s.size()) << qint64(s.lastModified().toMSecsSinceEpoch());
    }
    const StylizeSettings& settings = request.settings;
    out << settings.removeWatermark << settings.steadyMovies << qint32(settings.movieQuality)
        << qint32(settings.styleMix.strengthPercent) << settings.styleMix.keepOriginalColours;
    // How the tool runs, as it is told; not the pass phrase (it opens styles and changes no
    // frame) nor the process's own id.
    ToolOptions tool = settings.tool;
    // scratchOutput is fixed, and the run's paths are left empty. The arguments then vary only
    // with options that shape the tool's work.
    tool.scratchOutput = true;
    const ToolRun run{{}, {}, {}, tool};
    QStringList told = StyleToolRunner::argumentsFor(run);
    // Environment entries join the key, except the pass phrase and the parent variable.
    for (const QString& entry : StyleToolRunner::environmentFor(run))
        if (!entry.startsWith(QLatin1String(StyleToolRunner::passPhraseVariable)) &&
            !entry.startsWith(QLatin1String(StyleToolRunner::parentVariable)))
            told << entry;
    out << told;
    return identity;
}

// The tool's picture is finished into the output. It is mixed with the prepared copy unless the
// mix changes nothing, given back its input's transparency for PNG output, or else simply moved
// into place.
bool StylizeJob::placeStillResult(const QString& prepared, const QString& toolOutput, const QString& out,
                                  QString* why) {
    QString picture = toolOutput;
    const StyleMixOptions& mix = request_.settings.styleMix;
    if (!mix.isIdentity()) {
        picture = getEmptySpaceForFilename(ensureWorkingFolder(),
                                           QStringLiteral("mixed ") + QFileInfo(out).fileName());
        if (!StyleMix::mixFiles(prepared, toolOutput, picture, mix, why)) return false;
    }
    // A PNG keeps the transparency of its input (the tool was given it laid on white).
    if (Watermark::imageTypeForPath(out) == ImageType::PNG) {
        const QSize size = QImageReader(picture).size();
        // Read once per job: every style of the run gives a picture of this size.
        if (!transparency_ || transparency_->first != size)
            transparency_.emplace(size, Watermark::transparencyOf(request_.input, size));
        // A null transparency, as from an input without one, falls through to a plain move.
        if (!transparency_->second.isNull())
            return Watermark::writeWithTransparency(picture, transparency_->second, out, why);
    }
    return moveFileIntoPlace(picture, out, why);
}

// ---------------------------------------------------------------- progress

void StylizeJob::onToolText(const QString& text) {
    // Each chunk counts its newlines plus one, so "a\nb" adds two pieces.
    if (isStopped()) return;
    {
        std::lock_guard lock(mutex_);
        pieces_ += double(text.count(QLatin1Char('\n')) + 1);
    }
    emitProgress();
}

// frameShare_ is the fraction the last frame took, used to spread the next frame's tool text.
// After 0.10 and then 0.12 it is 0.02, so 16 pieces give 0.12 + 16×0.02/32 = 0.13.
void StylizeJob::onMovieFraction(double fraction) {
    if (isStopped()) return;
    {
        std::lock_guard lock(mutex_);
        frameShare_ = fraction - movieFraction_;
        movieFraction_ = fraction;
        pieces_ = 0;
        ++frame_;
    }
    emitProgress();
}

// For a still, 16 pieces with one of two styles done give (1 + 16/32)/2 = 0.75. Clamping the
// within-style share keeps extra tool text from running past the style's part.
void StylizeJob::emitProgress() {
    double done;
    int frame;
    {
        std::lock_guard lock(mutex_);
        const double within = request_.movie ? movieFraction_ + pieces_ * frameShare_ / kPiecesPerStill
                                             : pieces_ / kPiecesPerStill;
        done = (stylesDone_ + std::clamp(within, 0.0, 1.0)) / styleCount_;
        frame = frame_;
    }
    emit progress(std::clamp(done, 0.0, 1.0), frame);
}

} // namespace kanvo
