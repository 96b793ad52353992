// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Turns one movie into a stylized QuickTime movie: every video frame goes through the
// style tool and is encoded as H.264; every other track the movie format can hold is
// copied sample by sample. start() returns at once; the work runs on one serial queue per
// track ("Track data transfer queue: ..."), paced by the writer, and ends in exactly one
// Result. cancel(), or the job's stop request handed to setStopRequest(), ends it.

#include "AssetReader.h"
#include "AssetWriter.h"
#include "CancelFlag.h"
#include "FrameFile.h"
#include "KeptFrames.h"
#include "NotificationCenter.h"
#include "PixelBuffer.h"
#include "StyleMix.h"
#include "StyleToolRunner.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kanvo {

class DispatchGroup;
class JobFolder;
class SerialQueue;

struct Result {
    enum class Kind { success, failure, cancellation } kind;
    QString error = {}; // the error's description, for failure
    // For success: what was wrong with the source when the movie could be made only in
    // part (a file that ends before its declared length), else empty.
    QString warning = {};
};

// How the frames are treated beyond the style itself.
struct MovieStylizerOptions {
    // Blend each stylized frame with the previous output frame, warped along the source's
    // motion, where the motion can be trusted (SteadyFrames): less flicker from frame to frame.
    bool steady = false;
    // The movie's H.264 constant quality (x264's CRF, 0 to 51, lower is better); below 0,
    // the encoder's default.
    int quality = -1;
    // A stretch of the movie only (a test render): from `fromSeconds` on, for `seconds`
    // seconds; the new movie starts at the stretch's start. seconds <= 0: to the end.
    double fromSeconds = 0;
    double seconds = 0;
    // Frames per encoder run (segment); 0: about a second of the movie (framesPerSegment).
    qint64 segmentFrames = 0;
};

// The operation's own error.
enum class MovieStylizerError { noMediaData };
QString describe(MovieStylizerError error);

class MovieStylizer {
public:
    // modelPath empty: all-styles mode, the styles of modelURLS follow one another along the movie.
    MovieStylizer(const QString& sourcePath, const QString& outputPath, const QString& modelPath,
                  const QStringList& modelURLS, MovieStylizerOptions options = {});
    ~MovieStylizer(); // waits for a started operation to finish
    MovieStylizer(const MovieStylizer&) = delete;
    MovieStylizer& operator=(const MovieStylizer&) = delete;

    // Mixes every stylized frame with the frame the tool was given (strength, kept colours).
    // The identity options (the default) leave the tool's frames as they are. Set before start().
    void setStyleMix(const StyleMixOptions& options) { styleMix = options; }

    void start();             // returns at once
    void waitUntilFinished(); // returns once finished turns true
    // Like waitUntilFinished with a limit in milliseconds; false when it ran out.
    bool waitUntilFinished(int timeoutMs);

    // The run's watermark choice for the frames (kept unless set). Call before start().
    void setRemoveWatermark(std::optional<bool> remove) { removeWatermark_ = remove; }
    // How the style tool runs for the frames (the models' pass phrase). Call before start().
    void setToolOptions(const ToolOptions& options) { toolOptions_ = options; }
    // The job's stop request: raised, it cancels the movie and stops the running tool. It
    // must outlive this object. Call before start().
    void setStopRequest(const CancelFlag* request) { stopRequest_ = request; }

    // The job's own folder (ending in "/") for the frame file "Anything.png". Without one the
    // operation makes its own job folder at start() and removes it when it is destroyed.
    // Call before start().
    void setWorkingFolder(const QString& folder) { workingFolder_ = folder; }

    // Keeps the finished frames in `kept` as the movie is made, and takes up the frames it
    // holds already: the movie goes on where an earlier run of the same job stopped. Call
    // before start().
    void setKeptFrames(std::shared_ptr<KeptFrames> kept) { kept_ = std::move(kept); }
    // Told once, on a track's queue, when the movie goes on from kept frames: the first
    // frame to be made (from 1) and the frames the video track declares (0 when unknown).
    void setResumeObserver(std::function<void(qint64 frame, qint64 total)> observer) {
        resumeObserver_ = std::move(observer);
    }
    // The frames of one encoder run (a segment): about a second of the movie.
    static qint64 framesPerSegment(AVRational frameRate);

    void cancel();
    bool isCancelled() const;
    bool isExecuting() const;
    bool isFinished() const;
    bool isAsynchronous() const { return false; }
    std::optional<Result> result() const;

    // The share of the movie covered up to the end of a sample, the measure of "quorvel2".
    static double frameProgress(const MediaTime& presentationTime, const MediaTime& duration,
                                const MediaTime& rangeStart, const MediaTime& rangeDuration);
    // The style used for a frame in all-styles mode: progress × count, truncated, kept
    // within the list (frames ending at or past the movie's end take the last style).
    static int styleIndex(double frameProgress, int styleCount);

    // Draws a picture into a frame (FrameConversions::drawImage).
    void fillPixelBufferFromImage(const QImage& image, PixelBuffer& pixelBuffer);
    // A path in the working folder with the last component of `path`, with no file at it.
    QString getEmptySpaceForFilename(const QString& path);

private:
    struct ReaderWriterPair {
        std::shared_ptr<AssetReaderTrackOutput> readerOutput;
        std::shared_ptr<AssetWriterInput> writerInput;
    };
    // Gives an error description on failure; clears `append` for a sample the writer has
    // already been given in another form (kept frames).
    using SampleProcessor = std::function<std::optional<QString>(SampleBuffer&, bool& append)>;
    struct Outputs {
        std::vector<std::shared_ptr<AssetReaderTrackOutput>> video;
        std::vector<std::shared_ptr<AssetReaderTrackOutput>> passthrough;
    };

    void beginTransfer();
    void finishOperation(Result result);
    void failSetup(const QString& error);

    Outputs buildReaderOutputs(const std::vector<AssetTrack>& tracks, const QStringList& availableMediaTypes);
    std::optional<std::vector<ReaderWriterPair>>
    buildVideoWriterInputs(const std::vector<std::shared_ptr<AssetReaderTrackOutput>>& videoOutputs,
                           QString* error);
    std::optional<std::vector<ReaderWriterPair>>
    buildPassthroughWriterInputs(const std::vector<std::shared_ptr<AssetReaderTrackOutput>>& outputs,
                                 QString* error);
    void startVideoTransfers(const std::vector<ReaderWriterPair>& pairs, DispatchGroup& group);
    void startPassthroughTransfers(const std::vector<ReaderWriterPair>& pairs, DispatchGroup& group);
    void startTransfer(const ReaderWriterPair& pair, DispatchGroup& group, SampleProcessor processor);
    void pumpSamples(const std::shared_ptr<AssetReaderTrackOutput>& readerOutput,
                     const std::shared_ptr<AssetWriterInput>& writerInput, SerialQueue* queue,
                     SampleProcessor processor, std::function<void()> completion);
    void concludeTransfer(const std::shared_ptr<AssetReader>& reader,
                          const std::shared_ptr<AssetWriter>& writer);

    // What one video track keeps from frame to frame when its frames are steadied.
    struct SteadyTrack;
    // One video track's frames against its encoder runs and the kept ones.
    struct TrackRun;
    static std::shared_ptr<TrackRun> makeTrackRun(int track, std::shared_ptr<AssetWriterInput> input,
                                                  qint64 declaredFrames);
    void setUpTrackRun(TrackRun& run, SteadyTrack* steady);
    // Before frame `index` is stylized: ends the encoder run at a segment's end and keeps it;
    // for a kept frame, gives the writer its segment and clears `append`.
    std::optional<QString> advanceTrackRun(TrackRun& run, SteadyTrack* steady, bool& append);
    // Whether a sample lies in the stretch to make; shifts its times to the stretch's start.
    // Sets `past` for a sample beyond the stretch's end.
    bool takeIntoRange(SampleBuffer& sample, bool& past) const;
    // The frame step: stylizes one decoded frame in place; an error description when the
    // frame could not be stylized. `steady` is the track's own state, or none.
    std::optional<QString> stylizeFrame(SampleBuffer& sample, SteadyTrack* steady);
    static std::shared_ptr<SteadyTrack> makeSteadyTrack();
    // What a steadied track needs to go on with its next frame, and taking it up again.
    static QByteArray chainState(const SteadyTrack& steady);
    static bool restoreChain(SteadyTrack& steady, const QByteArray& state);
    void setSampleTransferError(const QString& error);
    // Why the finished movie holds fewer frames than its source declares, or empty.
    QString missingFramesWarning() const;

    // How far the frames of one video track came against what its container declares.
    struct FramesRead {
        qint64 declared = 0;
        double declaredEnd = 0;
        std::atomic<qint64> frames{0};
        std::atomic<double> reachedEnd{0};
    };
    std::vector<std::shared_ptr<FramesRead>> framesRead_;

    std::shared_ptr<KeptFrames> kept_;
    std::vector<std::shared_ptr<TrackRun>> trackRuns_; // the video tracks', in order
    std::function<void(qint64, qint64)> resumeObserver_;
    std::atomic<bool> rangeEnded_{false}; // a pump stopped at the end of the stretch

    const std::shared_ptr<Asset> asset;
    const QString outputURL;
    const QString modelPath;
    const QStringList modelURLS;
    std::optional<bool> removeWatermark_;
    double watermarkArea_ = 0.5; // the frames' watermark area, settled at start
    const MovieStylizerOptions options;
    StyleMixOptions styleMix;
    // Used by the frame step under the frame file's lock.
    QImage watermarkPicture_; // read at the first frame
    FrameFile frameFile_;
    QString workingFolder_;
    std::unique_ptr<JobFolder> ownFolder_; // when no folder was given

    std::mutex sampleErrorMutex_;
    std::optional<QString> sampleTransferError;
    // Set before the transfer starts; read by the frame step.
    MediaTime timeRangeStart;
    MediaTime timeRangeDuration;

    mutable std::mutex resultMutex_;
    std::condition_variable finishedChanged_;
    std::optional<Result> result_;

    std::atomic<bool> cancelled_{false};
    CancelFlag toolStop_; // raised by cancel(): stops the frame's tool run
    ToolOptions toolOptions_;
    const CancelFlag* stopRequest_ = nullptr;
    bool started_ = false;
    CancelFlag::Hook stopHook_; // the job's stop request -> cancel()

    // Transfer machinery, made in beginTransfer and kept until the operation is destroyed.
    std::vector<std::unique_ptr<SerialQueue>> queues_;
    std::unique_ptr<DispatchGroup> group_;
};

} // namespace kanvo
