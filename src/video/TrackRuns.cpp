// SPDX-License-Identifier: GPL-3.0-or-later
// A video track's frames in encoder runs: every segment of about a second is one run of the
// H.264 encoder that begins with a key frame, so that the finished runs can be kept as they
// are and a later run of the same job can hand them to the writer instead of making their
// frames again. The movie is cut into the same runs whether it is made in one go or taken up
// again, so the two give the same movie.

#include "MovieStylizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kanvo {

struct MovieStylizer::TrackRun {
    int track = 0; // among the video tracks, from 0
    std::shared_ptr<AssetWriterInput> input;
    qint64 declared = 0;   // frames the track declares, or 0
    qint64 perSegment = 1; // frames of one encoder run
    qint64 next = 0;       // index of the next frame
    qint64 keptFrames = 0; // frames the kept segments hold
    qint64 runFirst = 0;   // first frame of the encoder's current run
    bool keeping = true;   // false once keeping failed (a full disk): the movie goes on
    // The current run's packets as the encoder gave them; filled on the track's queue, and
    // by the writer's last flush once every pump has ended.
    std::vector<EncodedPacket> packets;
};

std::shared_ptr<MovieStylizer::TrackRun>
MovieStylizer::makeTrackRun(int track, std::shared_ptr<AssetWriterInput> input, qint64 declaredFrames) {
    auto run = std::make_shared<TrackRun>();
    run->track = track;
    run->input = std::move(input);
    run->declared = declaredFrames;
    return run;
}

qint64 MovieStylizer::framesPerSegment(AVRational frameRate) {
    constexpr qint64 kUnknownRate = 25;
    constexpr qint64 kLongest = 120;
    if (frameRate.num <= 0 || frameRate.den <= 0) return kUnknownRate;
    const double rate = double(frameRate.num) / frameRate.den;
    return std::clamp<qint64>(std::llround(rate), 1, kLongest);
}

void MovieStylizer::setUpTrackRun(TrackRun& run, SteadyTrack* steady) {
    const FormatDescriptionRef& hint = run.input->sourceFormatHint();
    run.perSegment = options.segmentFrames > 0 ? options.segmentFrames
                                               : framesPerSegment(hint ? hint->frameRate : AVRational{0, 1});
    run.input->setEncodedPacketObserver([r = &run](const EncodedPacket& packet) {
        r->packets.push_back(packet);
        return true;
    });
    if (!kept_) return;
    int segments = kept_->keptSegments(run.track, run.perSegment, run.input->encoderHeaders());
    // A steadied chain goes on from the state kept with the last segment.
    while (steady && segments > 0) {
        const std::optional<QByteArray> state = kept_->readChainState(run.track, segments - 1);
        if (state && restoreChain(*steady, *state)) break;
        --segments;
    }
    run.keptFrames = run.runFirst = segments * run.perSegment;
}

std::optional<QString> MovieStylizer::advanceTrackRun(TrackRun& run, SteadyTrack* steady, bool& append) {
    const qint64 index = run.next++;
    if (index < run.keptFrames) {
        append = false;
        if (index % run.perSegment != 0) return std::nullopt;
        const int segment = int(index / run.perSegment);
        const std::optional<KeptFrames::Segment> kept = kept_->readSegment(run.track, segment);
        if (!kept)
            return QStringLiteral("the kept frames %1 to %2 could not be read back")
                .arg(index + 1)
                .arg(index + run.perSegment);
        if (!run.input->appendEncodedPackets(kept->packets, kept->timeBase))
            return QStringLiteral("cannot write the kept frames %1 to %2")
                .arg(index + 1)
                .arg(index + run.perSegment);
        return std::nullopt;
    }
    if (index == run.keptFrames && index > 0 && run.track == 0 && resumeObserver_)
        resumeObserver_(index + 1, run.declared);
    if (index % run.perSegment != 0 || index == run.runFirst) return std::nullopt;

    // A segment is complete: the encoder's run ends here and the next begins with a key frame.
    QString why;
    if (!run.input->restartEncoding(&why)) return why;
    if (kept_ && run.keeping) {
        KeptFrames::Segment segment;
        segment.firstFrame = run.runFirst;
        segment.frameCount = index - run.runFirst;
        segment.timeBase = run.input->encoderTimeBase();
        segment.headers = run.input->encoderHeaders();
        segment.packets = std::move(run.packets);
        const int number = int(run.runFirst / run.perSegment);
        // The chain's state first: a segment under its own name always has what follows it.
        bool kept = !steady || kept_->writeChainState(run.track, number, chainState(*steady), &why);
        kept = kept && kept_->writeSegment(run.track, number, segment, &why);
        if (kept && steady) kept_->removeChainStatesBefore(run.track, number);
        if (!kept) {
            run.keeping = false;
            std::fprintf(stderr, "the finished frames are no longer kept: %s\n", qPrintable(why));
            std::fflush(stderr);
        }
    }
    run.packets.clear();
    run.runFirst = index;
    return std::nullopt;
}

bool MovieStylizer::takeIntoRange(SampleBuffer& sample, bool& past) const {
    past = false;
    if (options.fromSeconds <= 0 && options.seconds <= 0) return true;
    MediaTime at = sample.presentationTimeStamp();
    if (!at.isNumeric()) at = sample.decodeTimeStamp();
    if (!at.isNumeric()) return true; // untimed: it goes with its neighbours
    const double t = at.seconds();
    const double from = std::max(0.0, options.fromSeconds);
    // Half a microsecond of slack for times that were rounded on their way into seconds.
    constexpr double kSlack = 5e-7;
    if (options.seconds > 0 && t >= from + options.seconds - kSlack) {
        past = true;
        return false;
    }
    if (t < from - kSlack) return false;
    if (from > 0) {
        // Timed from the stretch's start, in the sample's own unit.
        const MediaTime start = MediaTime::make(std::llround(from * at.den / at.num), at.num, at.den);
        sample.setTiming(sample.presentationTimeStamp() - start, sample.decodeTimeStamp() - start,
                         sample.duration());
    }
    return true;
}

} // namespace kanvo
