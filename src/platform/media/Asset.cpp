// SPDX-License-Identifier: GPL-3.0-or-later
#include "Asset.h"

#include "Dispatch.h"

#include <algorithm>
#include <climits>

namespace kanvo {

namespace {
// The time base of the container's start_time and duration; stream times are rescaled against it
// below.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE}; // AV_TIME_BASE_Q without the C compound literal
}

QString AssetTrack::description() const {
    return QStringLiteral("track %1 (%2, %3)").arg(trackID).arg(mediaType, codecName);
}

// Video streams flagged as attached pictures give an empty type, so the loader skips them. MOV
// text subtitles count as text, and data streams tagged 'tmcd' count as timecode.
QString mediaTypeOfStream(const AVStream* stream) {
    const AVCodecParameters* p = stream->codecpar;
    switch (p->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? QString() : AVMediaTypeVideo;
    case AVMEDIA_TYPE_AUDIO:
        return AVMediaTypeAudio;
    case AVMEDIA_TYPE_SUBTITLE:
        return p->codec_id == AV_CODEC_ID_MOV_TEXT ? AVMediaTypeText : AVMediaTypeSubtitle;
    case AVMEDIA_TYPE_DATA:
        return p->codec_tag == MKTAG('t', 'm', 'c', 'd') ? AVMediaTypeTimecode : AVMediaTypeMetadata;
    default:
        return {};
    }
}

// For example, a file start of 1,500,000 microseconds in a stream with time base 1/90000 gives
// 135000 ticks. A file without a start time gives 0.
std::int64_t startOffsetInStreamTimeBase(const AVFormatContext* file, const AVStream* stream) {
    if (file->start_time == AV_NOPTS_VALUE) return 0;
    return av_rescale_q(file->start_time, kMicroseconds, stream->time_base);
}

// The constructor is private, so a plain new is used instead of make_shared. Every Asset is owned
// by a shared_ptr, which loadValuesAsynchronouslyForKeys needs for shared_from_this.
std::shared_ptr<Asset> Asset::assetWithURL(const QString& path) {
    return std::shared_ptr<Asset>(new Asset(path));
}

int declaredVideoFrames(const QString& path) {
    const std::shared_ptr<Asset> asset = Asset::assetWithURL(path);
    asset->loadValuesSynchronously();
    // Takes the first video track in stream order and clamps its count to INT_MAX.
    for (const AssetTrack& track : asset->tracks())
        if (track.mediaType == AVMediaTypeVideo) return int(std::min<qint64>(track.declaredFrames, INT_MAX));
    return 0;
}

// The keys are ignored because both known keys are loaded together. The status moves to loading
// only from unknown, so a loaded or failed asset keeps its state. The captured shared_ptr keeps
// the asset alive until the background work ends. The completion runs whether loading succeeded or
// failed.
void Asset::loadValuesAsynchronouslyForKeys(const QStringList&, std::function<void()> completion) {
    {
        std::lock_guard lock(mutex_);
        if (status_ == KeyValueStatus::unknown) status_ = KeyValueStatus::loading;
    }
    runInBackground([self = shared_from_this(), completion = std::move(completion)] {
        self->loadValuesSynchronously();
        if (completion) completion();
    });
}

void Asset::loadValuesSynchronously() {
    {
        std::lock_guard lock(mutex_);
        // Once loaded or failed, the result is final. The file is opened without the lock held.
        if (status_ == KeyValueStatus::loaded || status_ == KeyValueStatus::failed) return;
    }
    QString error;
    ff::InputContext file = ff::openInput(path_, &error);
    std::vector<AssetTrack> tracks;
    MediaTime duration;
    std::int64_t start = 0;
    if (file) {
        start = file->start_time == AV_NOPTS_VALUE ? 0 : file->start_time;
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            const AVStream* s = file->streams[i];
            AssetTrack t;
            // This is the stream index, so skipped streams leave gaps in the IDs.
            t.trackID = int(i);
            t.mediaType = mediaTypeOfStream(s);
            if (t.mediaType.isEmpty()) continue;
            t.codecName = QString::fromUtf8(avcodec_get_name(s->codecpar->codec_id));
            t.naturalSize = QSize(s->codecpar->width, s->codecpar->height);
            t.declaredFrames = std::max<std::int64_t>(0, s->nb_frames);
            if (s->duration != AV_NOPTS_VALUE && s->duration > 0) {
                const std::int64_t first = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
                // For example, a stream starting at 0 with duration 900000 at 1/90000 ends at 10
                // s. With a file start of 500000 microseconds this gives 9.5 s.
                t.declaredEndSeconds =
                    double(first + s->duration) * av_q2d(s->time_base) - double(start) / AV_TIME_BASE;
            }
            if (s->codecpar->codec_id != AV_CODEC_ID_NONE) {
                auto d = std::make_shared<FormatDescription>();
                d->mediaType = t.mediaType;
                d->codecParameters = FormatDescription::copyParameters(s->codecpar);
                d->timeBase = s->time_base;
                d->frameRate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
                d->width = s->codecpar->width;
                d->height = s->codecpar->height;
                // The display matrix is nine int32 values, copied as 36 raw bytes.
                if (const uint8_t* m = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr))
                    d->displayMatrix.assign(m, m + 9 * sizeof(int32_t));
                // A track whose codec parameters could not be copied keeps no format description.
                if (d->codecParameters) t.formatDescriptions.push_back(std::move(d));
            }
            tracks.push_back(std::move(t));
        }
        if (file->duration != AV_NOPTS_VALUE && file->duration > 0) {
            duration = MediaTime::make(file->duration, 1, AV_TIME_BASE);
        } else {
            // No overall duration: the longest track's end.
            std::int64_t end = 0;
            for (unsigned i = 0; i < file->nb_streams; ++i) {
                const AVStream* s = file->streams[i];
                if (s->duration == AV_NOPTS_VALUE) continue;
                std::int64_t first = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
                // Each stream's end is brought into microseconds and made relative to the file
                // start.
                std::int64_t e = av_rescale_q(first + s->duration, s->time_base, kMicroseconds) - start;
                end = std::max(end, e);
            }
            duration = end > 0 ? MediaTime::make(end, 1, AV_TIME_BASE) : MediaTime::indefinite();
        }
    }
    // The results are published under the lock all at once. A failed open records only the error
    // and leaves the earlier tracks and duration as they were.
    std::lock_guard lock(mutex_);
    if (file) {
        tracks_ = std::move(tracks);
        duration_ = duration;
        startTime_ = start;
        status_ = KeyValueStatus::loaded;
    } else {
        error_ = error;
        status_ = KeyValueStatus::failed;
    }
}

Asset::KeyValueStatus Asset::statusOfValueForKey(const QString& key, QString* error) const {
    std::lock_guard lock(mutex_);
    // Both known keys share one status and error.
    if (key != QLatin1String("tracks") && key != QLatin1String("duration")) {
        if (error) *error = QStringLiteral("unknown key %1").arg(key);
        return KeyValueStatus::unknown;
    }
    if (error) *error = error_;
    return status_;
}

// Returns a copy, so callers never hold the guarded vector.
std::vector<AssetTrack> Asset::tracks() const {
    std::lock_guard lock(mutex_);
    return tracks_;
}

MediaTime Asset::duration() const {
    std::lock_guard lock(mutex_);
    return duration_;
}

std::int64_t Asset::startTime() const {
    std::lock_guard lock(mutex_);
    return startTime_;
}

} // namespace kanvo
