// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CancelFlag.h"
#include "OutputName.h"
#include "StyleMix.h"
#include "StyleToolRunner.h"

#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kanvo {

class JobFolder;

// The settings one run works with, taken once when the run is set up: from the stored
// settings for the window, from the stored settings and the options for the command line.
// Nothing below this layer reads the stored settings: the job hands each part down (the
// tool's options travel in every ToolRun). A new option is one field here, filled in
// fromUserDefaults() (and by the command line), and read where the run uses it.
struct StylizeSettings {
    double maxMegapixels = 0.4;    // pixel budget of still pictures, in millions
    bool removeWatermark = false;  // composite the watermark at zero size
    bool allStylesOneVideo = true; // "all styles" on a movie: one movie through every style
    bool steadyMovies = false;     // blend movie frames along the motion to reduce flicker
    int movieQuality = -1;         // movies' H.264 constant quality (CRF 0-51); -1: the encoder's default
    static constexpr int kHighMovieQuality = 18; // "High": for movies to keep
    StyleMixOptions styleMix; // strength and kept colours; the identity leaves results as made
    ToolOptions tool;         // how the style tool runs (the models' pass phrase)
    PictureSizing sizing;     // pictures: kept at their size, and the stroke scale
    static constexpr int kMinStrokeScale = 50, kMaxStrokeScale = 400; // percent

    // The stored settings, with their documented fallbacks.
    static StylizeSettings fromUserDefaults();
    // The stored megapixel limit: 0.4 when absent or 0, any other value as it is.
    static double storedMaxMegapixels();
    // The stored "styleStrength" (default 100, kept within 0-100) and "keepOriginalColours"
    // (default false).
    static StyleMixOptions storedStyleMix();
    // The stored "originalSize" (default false) and "strokeScale" (default 100, kept within
    // 50-400).
    static PictureSizing storedSizing();
    // The pixel budget of the limit, or nothing when the limit gives none that makes sense
    // (non-finite, under one pixel, beyond 64 bits); no limit at all for the original size.
    std::optional<qint64> pixelBudget() const;
};

// What a run asks for.
struct StylizeRequest {
    QString input;      // the picture or movie to stylize
    bool movie = false; // the input is a movie
    QStringList models; // every installed style, in pop-up order
    QString style;      // the one style to run; empty: every style of `models`
    StylizeSettings settings;
    QString outputFolder; // where results go; empty: the Pictures folder + "/Kanvo"
    QString nameSuffix;   // put before the extension of every output name, as in " (2)"
    // A test render of a movie: this many seconds from `trialFrom` seconds on, under a name
    // of its own; 0 makes the whole movie.
    double trialSeconds = 0;
    double trialFrom = 0;
    // A movie keeps its finished frames in the user's cache as it goes, and a run of the same
    // job takes them up (never for a test render).
    bool keepFrames = true;
};

// One stylize run, without any window: the input (a still or a movie), one style or all
// styles, the settings of the run, preparation of stills, naming of outputs, the style tool
// runs or the movie operation, and the outcome. It owns its stop flag.
//
// run() blocks and must be called on a worker thread (the style tool is never run on the
// main thread). The signals are emitted on the thread doing the work (the run's thread,
// or the movie operation's track queue for progress and frames): connect with a direct
// connection and hop threads yourself, or let Qt queue them to a receiver's thread.
class StylizeJob : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        bool made = false;           // a complete new output exists at outputPath
        bool stopped = false;        // the run was stopped
        QString error;               // why nothing was made, when known
        QString warning;             // made, but from part of a damaged source: what was wrong
        QString modelPath;           // the style that was run (the name-giving one for an all-styles movie)
        QString outputPath;          // where the output was to go
        QString preparedPath;        // the prepared copy of a still (gone with the job's folder)
        bool holdsAllStyles = false; // a movie through every style
    };

    explicit StylizeJob(StylizeRequest request, QObject* parent = nullptr);
    ~StylizeJob() override;

    const StylizeRequest& request() const { return request_; }
    // The styles the run goes through, in the order it runs them.
    QStringList stylesToRun() const;

    // Runs every style of the request; emits finished() at the end, stopped or not.
    void run();
    // Runs one style on the input (no finished()).
    Outcome runStyle(const QString& modelPath);

    // Stops the job (any thread): the running tool or movie is stopped through the job's own
    // stop request, no further style starts, and the running one is reported as stopped.
    void stop() { stopped_.cancel(); }
    void cancel() { stop(); }
    bool isStopped() const { return stopped_.isCancelled(); }

    // The job's own working folder (ending in "/"): made when the first style starts,
    // removed with everything in it when run() ends (made, failed or stopped) or the job is
    // destroyed. Empty outside that time.
    QString workingFolder() const;

    // After run(): the outputs made and the titles of the styles that failed, in run order.
    QStringList results() const;
    QStringList failedStyles() const;

    // Pieces of a run, shared with the window's controller.
    // The installed styles: the package's models/*.npz, then models/*.model, each in name order.
    static QStringList installedModels();
    static QString modelTitle(const QString& modelPath);
    static bool isMoviePath(const QString& path);
    static QString defaultOutputFolder();
    // Makes `folder` if needed; true when it is a folder this process can write into.
    static bool usableOutputFolder(const QString& folder);
    // The result's path in folder (made when missing); a tuned mix and a steadied movie say
    // so after the style.
    static QString outputMediaFilename(const QString& folder, const QString& inputPath,
                                       const QString& modelPath, bool movie, double maxMegapixels,
                                       const StyleMixOptions& mix = {}, bool steady = false,
                                       const PictureSizing& sizing = {});
    // Writes the prepared copy of a still (scaled to the budget, watermarked) into
    // `workingFolder` (ending in "/"); *prepared is its path (empty when there is no folder).
    static bool prepareStill(const QString& input, const StylizeSettings& settings,
                             const QString& workingFolder, QString* prepared, QString* failure);
    static QString failureText(const QString& modelPath, const QString& error);
    // What makes a movie job the same job again: the input file unchanged (path, size, time
    // of change and a digest of its first and last mebibyte), the styles and the settings
    // that change its frames. Empty when the input cannot be read.
    static QByteArray movieIdentity(const StylizeRequest& request, const QString& modelPath);
    // The words before the extension of a test render's name: " try 3s", " try 3s from 12s".
    static QString trialSuffix(double seconds, double from);

signals:
    void styleStarted(const QString& modelPath);
    // The share of the whole run done (0..1) and, for movies, the number of the frame being
    // made (0 for stills). With the time since the start this gives an ETA.
    void progress(double fraction, int frame);
    // A picture worth showing: a finished movie frame or a still result.
    void pictureToShow(const QString& path);
    void resultMade(const QString& modelPath, const QString& outputPath);
    // A style made nothing; text says why, in a whole sentence. modelPath is empty when the
    // run could not start at all (no styles).
    void failed(const QString& modelPath, const QString& text);
    // A movie goes on from the frames an earlier run of the same job kept: `frame` (from 1)
    // is the first one made now, of `total` (0 when unknown).
    void resuming(int frame, int total);
    // After each style, stopped or not.
    void styleFinished(const kanvo::StylizeJob::Outcome& outcome);
    void finished();

private:
    // Puts a still's result at `out`: the tool's picture, mixed when the run is tuned, with
    // the input's transparency when both are PNG-able; false with `why` when it failed.
    bool placeStillResult(const QString& prepared, const QString& toolOutput, const QString& out,
                          QString* why);
    void onToolText(const QString& text);
    // The input's transparency at the size of the results (placeStillResult, the job's thread).
    std::optional<std::pair<QSize, QImage>> transparency_;
    void onMovieFraction(double fraction);
    void emitProgress();
    // The job's folder, made on first use; empty when it cannot be made.
    QString ensureWorkingFolder();
    void removeWorkingFolder();

    const StylizeRequest request_;
    CancelFlag stopped_; // handed down to the tool runs and the movie

    mutable std::mutex mutex_;
    std::unique_ptr<JobFolder> folder_;
    QStringList results_;
    QStringList failed_;
    // Progress: styles finished, and within the running style: tool text pieces (stills) or
    // the movie's fraction and one frame's share of it.
    int stylesDone_ = 0;
    int styleCount_ = 1;
    double pieces_ = 0;
    double movieFraction_ = 0;
    double frameShare_ = 0;
    int frame_ = 0;
};

} // namespace kanvo

Q_DECLARE_METATYPE(kanvo::StylizeJob::Outcome)
