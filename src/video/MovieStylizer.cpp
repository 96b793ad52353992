// SPDX-License-Identifier: GPL-3.0-or-later
#include "MovieStylizer.h"

#include "Dispatch.h"
#include "NotificationNames.h"
#include "Watermark.h"
#include "WorkingFolder.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstdio>

namespace kanvo {

namespace {

// Start of each transfer queue's name; startTransfer adds the reader output's and writer input's
// descriptions.
const QString kTransferQueuePrefix = QStringLiteral("Track data transfer queue: ");

// Every video reader output, and every probe output copied from one, asks for decoded frames in
// 32-bit ARGB with these settings.
QVariantMap videoDecompressionSettings() {
    return QVariantMap{
        {kCVPixelBufferPixelFormatTypeKey, QVariant::fromValue<quint32>(PixelBuffer::k32ARGBPixelFormat)},
        {kCVPixelBufferIOSurfacePropertiesKey, QVariantMap{}}};
}

QVariantMap videoCompressionSettings(const MovieStylizerOptions& options) {
    // The quality key is added only for a quality of 0 or more; a negative value leaves it out of
    // the settings.
    QVariantMap settings{{AVVideoCodecKey, AVVideoCodecH264}};
    if (options.quality >= 0) settings.insert(AVVideoH264ConstantQualityKey, options.quality);
    return settings;
}

} // namespace

// Only one error case exists; any other value gives an empty string.
QString describe(MovieStylizerError error) {
    switch (error) {
    case MovieStylizerError::noMediaData:
        return QStringLiteral("noMediaData");
    }
    return {};
}

// Only stores its arguments: nothing is loaded or read until start().
MovieStylizer::MovieStylizer(const QString& sourcePath, const QString& outputPath, const QString& modelPath,
                             const QStringList& modelURLS, MovieStylizerOptions options)
    : asset(Asset::assetWithURL(sourcePath)), outputURL(outputPath), modelPath(modelPath),
      modelURLS(modelURLS), options(options) {}

MovieStylizer::~MovieStylizer() {
    // Blocks until a result is stored, so no track callback still uses the object. The stop hook
    // goes next, so a late stop request cannot call cancel here. Then the group is waited on and
    // the queues are joined. The working folder goes last, after every user of the frame file.
    if (started_) waitUntilFinished();
    stopHook_.reset();
    if (group_) group_->wait();
    queues_.clear();    // joins the transfer queues' threads
    ownFolder_.reset(); // nothing uses the frame file any more
}

void MovieStylizer::start() {
    // A second call does nothing.
    if (started_) return;
    started_ = true;
    // The frames' watermark is settled once for the whole movie.
    watermarkArea_ = removeWatermark_.value_or(false) ? 0.0 : 0.5;
    // A working folder set by the caller is used as it is. Otherwise a folder of the operation's
    // own is made and kept until destruction.
    if (workingFolder_.isEmpty()) {
        ownFolder_ = std::make_unique<JobFolder>();
        workingFolder_ = ownFolder_->path(); // empty when it could not be made: frames then fail
    }
    // A request raised already cancels at once.
    if (stopRequest_) stopHook_ = stopRequest_->hook([this] { cancel(); });
    // A stop that came before loading gives a cancellation without the tracks ever being loaded.
    if (isCancelled()) {
        finishOperation({Result::Kind::cancellation, {}});
        return;
    }
    // beginTransfer continues once the track list has loaded.
    asset->loadValuesAsynchronouslyForKeys({QStringLiteral("tracks")}, [this] { beginTransfer(); });
}

void MovieStylizer::waitUntilFinished() {
    std::unique_lock lock(resultMutex_);
    // The predicate guards against spurious wakeups and returns at once when a result is already
    // stored.
    finishedChanged_.wait(lock, [&] { return result_.has_value(); });
}

bool MovieStylizer::waitUntilFinished(int timeoutMs) {
    std::unique_lock lock(resultMutex_);
    // Returns false when the timeout passes with no result stored.
    return finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return result_.has_value(); });
}

void MovieStylizer::cancel() {
    // The flag is checked by the pump loop and stylizeFrame. toolStop_ is the stop handed to the
    // style tool's run, so a run in progress is stopped as well.
    cancelled_ = true;
    toolStop_.cancel();
}
bool MovieStylizer::isCancelled() const {
    return cancelled_.load();
}

bool MovieStylizer::isExecuting() const {
    std::lock_guard lock(resultMutex_);
    // True until a result is stored, including before start.
    return !result_.has_value();
}

bool MovieStylizer::isFinished() const {
    std::lock_guard lock(resultMutex_);
    return result_.has_value();
}

std::optional<Result> MovieStylizer::result() const {
    std::lock_guard lock(resultMutex_);
    return result_;
}

void MovieStylizer::finishOperation(Result result) {
    // The last thing any thread does with the operation: once the result is stored, the
    // waiting owner may destroy it.
    std::lock_guard lock(resultMutex_);
    // The first result wins. A cancellation stored early keeps a later failure from replacing it.
    if (result_) return;
    result_ = std::move(result);
    finishedChanged_.notify_all();
}

void MovieStylizer::failSetup(const QString& error) {
    // The output line is built before the result is stored: after finishOperation the owner may
    // destroy the object, and only the local line is used from then on.
    const QByteArray line = "error:" + error.toLocal8Bit() + "\n";
    finishOperation({Result::Kind::failure, error});
    // The failure also goes to standard output as one "error:<message>" line.
    std::fputs(line.constData(), stdout);
    std::fflush(stdout);
}

void MovieStylizer::beginTransfer() {
    if (isCancelled()) {
        finishOperation({Result::Kind::cancellation, {}});
        return;
    }
    timeRangeStart = MediaTime::zero();
    timeRangeDuration = asset->duration();
    // With fromSeconds 10 and seconds 5 in a 60 s movie, length is 50 and is cut to 5. With
    // fromSeconds 58, length 2 stays.
    if (options.fromSeconds > 0 || options.seconds > 0) {
        // A stretch: its frames are timed from its start, and progress is measured against it.
        const double whole = timeRangeDuration.seconds();
        if (std::isfinite(whole) && options.fromSeconds >= whole)
            return failSetup(QStringLiteral("the movie is only %1 s long").arg(whole, 0, 'f', 1));
        double length = whole - std::max(0.0, options.fromSeconds);
        // The negated comparison also takes `seconds` when length is NaN, as for a movie of
        // unknown length.
        if (options.seconds > 0 && !(length <= options.seconds)) length = options.seconds;
        // Kept in microseconds: 5 s becomes 5000000/1000000. A non-finite or zero length leaves
        // the asset's duration.
        if (std::isfinite(length) && length > 0)
            timeRangeDuration = MediaTime::make(std::llround(length * 1000000.0), 1, 1000000);
    }

    QString error;
    // The error is taken from the asset when it gives one, else a message of its own.
    if (asset->statusOfValueForKey(QStringLiteral("tracks"), &error) != Asset::KeyValueStatus::loaded)
        return failSetup(error.isEmpty() ? QStringLiteral("the movie's tracks could not be loaded") : error);
    const std::vector<AssetTrack> tracks = asset->tracks();

    // Reader and writer are shared pointers captured by the concludeTransfer block, which keeps
    // them alive until the transfer ends.
    std::shared_ptr<AssetReader> reader = AssetReader::assetReaderWithAsset(asset, &error);
    if (!reader) return failSetup(error);
    std::shared_ptr<AssetWriter> writer =
        AssetWriter::assetWriterWithURL(outputURL, AVFileTypeQuickTimeMovie, &error);
    if (!writer) return failSetup(error);

    // Tracks whose media type the writer cannot take go into neither list and are dropped.
    const Outputs outputs = buildReaderOutputs(tracks, writer->availableMediaTypes());
    // A file of sound alone would come out as a copy of its sound: nothing to stylize.
    if (outputs.video.empty()) return failSetup(QStringLiteral("the file holds no video to stylize"));
    // Each video track needs a probed format, and each passthrough track a format description.
    // Either one missing ends setup.
    auto videoPairs = buildVideoWriterInputs(outputs.video, &error);
    if (!videoPairs) return failSetup(error);
    auto passthroughPairs = buildPassthroughWriterInputs(outputs.passthrough, &error);
    if (!passthroughPairs) return failSetup(error);

    // Every output is added to the reader and every input to the writer before either one starts.
    for (const auto* pairs : {&*videoPairs, &*passthroughPairs})
        for (const ReaderWriterPair& pair : *pairs) {
            reader->addOutput(pair.readerOutput);
            writer->addInput(pair.writerInput);
        }

    // An earlier movie of the same name stays until the new one is complete: the writer
    // makes its file beside it and moves it into place only at the end. A folder there
    // could never be replaced, so that is known before any frame is made.
    const QFileInfo existing(outputURL);
    // Only a real folder is refused here; a link, even one to a folder, is not.
    if (existing.isDir() && !existing.isSymLink())
        return failSetup(QStringLiteral("cannot replace %1: it is a folder").arg(outputURL));

    if (!reader->startReading()) return failSetup(reader->error());
    if (!writer->startWriting()) return failSetup(writer->error());
    writer->startSessionAtSourceTime(MediaTime::zero());

    // The group gets one enter per track, and notify runs concludeTransfer once every pump has
    // left.
    group_ = std::make_unique<DispatchGroup>();
    startVideoTransfers(*videoPairs, *group_);
    startPassthroughTransfers(*passthroughPairs, *group_);
    group_->notify([this, reader, writer] { concludeTransfer(reader, writer); });
}

MovieStylizer::Outputs MovieStylizer::buildReaderOutputs(const std::vector<AssetTrack>& tracks,
                                                         const QStringList& availableMediaTypes) {
    Outputs outputs;
    for (const AssetTrack& track : tracks) {
        // Video tracks are decoded for stylizing; other tracks are read with no settings and
        // copied as they are.
        if (!availableMediaTypes.contains(track.mediaType)) continue;
        if (track.mediaType == AVMediaTypeVideo)
            outputs.video.push_back(
                AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(track, videoDecompressionSettings()));
        else
            outputs.passthrough.push_back(
                AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(track, std::nullopt));
    }
    return outputs;
}

std::optional<std::vector<MovieStylizer::ReaderWriterPair>> MovieStylizer::buildVideoWriterInputs(
    const std::vector<std::shared_ptr<AssetReaderTrackOutput>>& videoOutputs, QString* error) {
    // A second reader decodes the first frame of each video track: its format is the only
    // source of the frame size for the encoder.
    std::shared_ptr<AssetReader> probe = AssetReader::assetReaderWithAsset(asset, error);
    if (!probe) return std::nullopt;
    struct Probing {
        std::shared_ptr<AssetReaderTrackOutput> videoReaderOutput;
        std::shared_ptr<AssetReaderTrackOutput> tempVideoReaderOutput;
    };
    std::vector<Probing> probings;
    for (const auto& output : videoOutputs) {
        // The probe output repeats the real output's track and settings, so its format matches
        // what the real output will deliver.
        auto temp = AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(output->track(),
                                                                            output->outputSettings());
        probe->addOutput(temp);
        probings.push_back({output, temp});
    }
    if (!probe->startReading()) {
        *error = probe->error();
        return std::nullopt;
    }
    std::vector<ReaderWriterPair> pairs;
    for (const Probing& p : probings) {
        FormatDescriptionRef format;
        // Samples without a format description are skipped. Reaching the end without one gives
        // noMediaData.
        while (!format) {
            SampleBufferPtr sample = p.tempVideoReaderOutput->copyNextSampleBuffer();
            if (!sample) break;
            format = sample->formatDescription();
        }
        if (!format) {
            *error = describe(MovieStylizerError::noMediaData);
            return std::nullopt;
        }
        pairs.push_back(
            {p.videoReaderOutput, AssetWriterInput::assetWriterInputWithMediaType(
                                      AVMediaTypeVideo, videoCompressionSettings(options), format)});
    }
    // Once every format is known the probe is stopped; its remaining frames are never decoded.
    probe->cancelReading();
    return pairs;
}

std::optional<std::vector<MovieStylizer::ReaderWriterPair>> MovieStylizer::buildPassthroughWriterInputs(
    const std::vector<std::shared_ptr<AssetReaderTrackOutput>>& outputs, QString* error) {
    std::vector<ReaderWriterPair> pairs;
    for (const auto& output : outputs) {
        const auto& formats = output->track().formatDescriptions;
        if (formats.empty()) {
            *error = describe(MovieStylizerError::noMediaData);
            return std::nullopt;
        }
        // The track's first format description describes the copied samples to the writer.
        pairs.push_back({output, AssetWriterInput::assetWriterInputWithMediaType(
                                     output->mediaType(), std::nullopt, formats.front())});
    }
    return pairs;
}

void MovieStylizer::startVideoTransfers(const std::vector<ReaderWriterPair>& pairs, DispatchGroup& group) {
    for (const ReaderWriterPair& pair : pairs) {
        // Each track steadies its own frames; the state goes with the track's pump.
        std::shared_ptr<SteadyTrack> steady = options.steady ? makeSteadyTrack() : nullptr;
        auto read = std::make_shared<FramesRead>();
        // The declared count and end are kept for missingFramesWarning.
        read->declared = pair.readerOutput->track().declaredFrames;
        read->declaredEnd = pair.readerOutput->track().declaredEndSeconds;
        framesRead_.push_back(read);
        std::shared_ptr<TrackRun> run =
            makeTrackRun(int(trackRuns_.size()), pair.writerInput, read->declared);
        trackRuns_.push_back(run);
        setUpTrackRun(*run, steady.get());
        startTransfer(
            pair, group,
            [this, steady, read, run](SampleBuffer& sample, bool& append) -> std::optional<QString> {
                // A sample without a frame passes untouched and is not counted.
                if (!sample.imageBuffer()) return std::nullopt;
                ++read->frames;
                const double end = (sample.presentationTimeStamp() + sample.duration()).seconds();
                // Keeps the latest end time seen: a 1/30 s frame at 9.9 s raises it to about
                // 9.933.
                if (end > read->reachedEnd) read->reachedEnd = end;
                // advanceTrackRun may set append to false, or fail and end the track.
                if (std::optional<QString> failure = advanceTrackRun(*run, steady.get(), append))
                    return failure;
                if (!append) return std::nullopt; // kept: the writer has it already
                // A nullopt from stylizeFrame means the frame now holds the stylized picture and
                // is appended.
                return stylizeFrame(sample, steady.get());
            });
    }
}

void MovieStylizer::startPassthroughTransfers(const std::vector<ReaderWriterPair>& pairs,
                                              DispatchGroup& group) {
    // Without a processor every sample is appended unchanged.
    for (const ReaderWriterPair& pair : pairs)
        startTransfer(pair, group, nullptr);
}

void MovieStylizer::startTransfer(const ReaderWriterPair& pair, DispatchGroup& group,
                                  SampleProcessor processor) {
    // One serial queue per track pair. queues_ owns it, and the destructor clears it only after
    // the group wait.
    queues_.push_back(std::make_unique<SerialQueue>(kTransferQueuePrefix + pair.readerOutput->description() +
                                                    QStringLiteral(" -> ") + pair.writerInput->description() +
                                                    QStringLiteral(".")));
    // Entering before the pump starts keeps the group from completing before this track has
    // finished.
    group.enter();
    // The completion is the group's leave. The group is group_, which the destructor waits on
    // before it goes.
    pumpSamples(pair.readerOutput, pair.writerInput, queues_.back().get(), std::move(processor),
                [&group] { group.leave(); });
}

void MovieStylizer::pumpSamples(const std::shared_ptr<AssetReaderTrackOutput>& readerOutput,
                                const std::shared_ptr<AssetWriterInput>& writerInput, SerialQueue* queue,
                                SampleProcessor processor, std::function<void()> completion) {
    // The input keeps the block until it is marked finished; the block holds the input
    // weakly so the two do not keep each other alive.
    std::weak_ptr<AssetWriterInput> weakInput = writerInput;
    // The block may run many times. Each call drains samples while the input is ready and returns;
    // the writer calls it again when it is ready once more.
    writerInput->requestMediaDataWhenReadyOnQueue(
        queue, [this, readerOutput, weakInput, processor, completion] {
            std::shared_ptr<AssetWriterInput> input = weakInput.lock();
            if (!input) return;
            bool done = false;
            while (input->isReadyForMoreMediaData()) {
                // Checked per sample, so a stop ends each track at its next sample.
                if (isCancelled()) {
                    done = true;
                    break;
                }
                SampleBufferPtr sample = readerOutput->copyNextSampleBuffer();
                if (!sample) {
                    done = true;
                    break;
                }
                bool past = false;
                // A false result with past false means the sample lies before the range and is
                // skipped. Past true means it lies beyond the range, so the track ends and the
                // reader's remaining samples are left unread.
                if (!takeIntoRange(*sample, past)) {
                    if (!past) continue;
                    rangeEnded_ = true;
                    done = true;
                    break;
                }
                bool append = true;
                if (processor) {
                    // The failure is stored and the track is finished; concludeTransfer reports
                    // it.
                    if (std::optional<QString> failure = processor(*sample, append)) {
                        // The movie is lost: stop here rather than stylize the rest for nothing.
                        setSampleTransferError(*failure);
                        done = true;
                        break;
                    }
                }
                // A refused append ends the track; concludeTransfer then decides the outcome from
                // the reader's status.
                if (append && !input->appendSampleBuffer(*sample)) {
                    done = true;
                    break;
                }
            }
            // The input is marked finished and the group left only once per track. When the loop
            // stops because the input is not ready, the block just waits for its next call.
            if (done) {
                input->markAsFinished();
                completion();
            }
        });
}

void MovieStylizer::setSampleTransferError(const QString& error) {
    // Several track queues can fail at once; the mutex keeps the stores apart, and the last one
    // stays.
    std::lock_guard lock(sampleErrorMutex_);
    sampleTransferError = error;
}

QString MovieStylizer::missingFramesWarning() const {
    if (options.fromSeconds > 0 || options.seconds > 0) return {}; // a stretch was asked for
    for (const auto& read : framesRead_) {
        // Tracks with no declared count or end are skipped, and so are those that read every
        // declared frame.
        if (read->declared <= 0 || read->frames >= read->declared || read->declaredEnd <= 0) continue;
        // Frames a container counts but leaves out of its timeline (an edit) are not missing:
        // the source is damaged only when its frames stop well before its declared end.
        const double frameSeconds = read->declaredEnd / double(read->declared);
        // With 300 frames declared over 10 s, a frame lasts 1/30 s and the threshold is 9.95 s.
        // Reaching 9.9 s warns; reaching 9.97 s does not.
        if (read->reachedEnd < read->declaredEnd - 1.5 * frameSeconds)
            return QStringLiteral("the source is damaged: only %1 of %2 frames could be read")
                .arg(read->frames.load())
                .arg(read->declared);
    }
    return {};
}

void MovieStylizer::concludeTransfer(const std::shared_ptr<AssetReader>& reader,
                                     const std::shared_ptr<AssetWriter>& writer) {
    if (isCancelled()) {
        // A stop also ends the frame in hand with an error of its own; the stop is what happened.
        reader->cancelReading();
        writer->cancelWriting();
        finishOperation({Result::Kind::cancellation, {}});
        return;
    }
    std::optional<QString> sampleError;
    {
        std::lock_guard lock(sampleErrorMutex_);
        // Copied under the lock and used outside it.
        sampleError = sampleTransferError;
    }
    if (sampleError) {
        reader->cancelReading();
        writer->cancelWriting();
        finishOperation({Result::Kind::failure, *sampleError});
        return;
    }
    AssetReader::Status readerStatus = reader->status();
    // When the stretch has ended, a reader still reading is expected; it is stopped and treated as
    // complete.
    if (rangeEnded_ && readerStatus == AssetReader::Status::reading) {
        // The stretch is made: the rest of the movie is not read.
        reader->cancelReading();
        readerStatus = AssetReader::Status::completed;
    }
    switch (readerStatus) {
    case AssetReader::Status::completed:
        // Finishing runs asynchronously, and the handler picks the result from the writer's final
        // status. A success carries the missing-frames warning, which is empty when there is none.
        writer->finishWritingWithCompletionHandler([this, writer] {
            switch (writer->status()) {
            case AssetWriter::Status::completed:
                finishOperation({Result::Kind::success, {}, missingFramesWarning()});
                return;
            case AssetWriter::Status::failed:
                finishOperation({Result::Kind::failure, writer->error()});
                return;
            case AssetWriter::Status::cancelled:
                finishOperation({Result::Kind::cancellation, {}});
                return;
            default: {
                const QString message =
                    QStringLiteral("Unexpected terminal asset writer status: %1.").arg(int(writer->status()));
                std::printf("%s\n", message.toLocal8Bit().constData());
                std::fflush(stdout);
                // The writer is cancelled before the failure is stored.
                writer->cancelWriting();
                finishOperation({Result::Kind::failure, message});
                return;
            }
            }
        });
        return;
    case AssetReader::Status::failed:
        writer->cancelWriting(); // no half-written movie stays behind
        finishOperation({Result::Kind::failure, reader->error()});
        return;
    case AssetReader::Status::cancelled:
        writer->cancelWriting();
        finishOperation({Result::Kind::cancellation, {}});
        return;
    default: {
        // For example the writer refused a sample while the reader still had some.
        const QString message =
            QStringLiteral("Unexpected terminal asset reader status: %1.").arg(int(reader->status()));
        std::printf("%s\n", message.toLocal8Bit().constData());
        std::fflush(stdout);
        // The writer's error is read before the cancels and preferred over the generic message
        // when it is not empty.
        const QString writerError = writer->error();
        reader->cancelReading();
        writer->cancelWriting();
        finishOperation({Result::Kind::failure, writerError.isEmpty() ? message : writerError});
        return;
    }
    }
}

} // namespace kanvo
