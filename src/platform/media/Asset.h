// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A movie file and what it holds: its tracks with their media types and format
// descriptions, and its duration. Made from a path without touching the file; the tracks
// are loaded on request, on a background thread.

#include "MediaTime.h"
#include "SampleBuffer.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kanvo {

struct AssetTrack {
    int trackID = -1; // the stream's index in the file
    QString mediaType;
    // Empty when the stream's codec is unknown.
    std::vector<FormatDescriptionRef> formatDescriptions;
    QSize naturalSize;
    QString codecName;
    // What the container declares, or 0 when it does not: the number of frames (samples),
    // and where the track ends, in seconds from the movie's start.
    qint64 declaredFrames = 0;
    double declaredEndSeconds = 0;
    QString description() const;
};

class Asset : public std::enable_shared_from_this<Asset> {
public:
    enum class KeyValueStatus { unknown = 0, loading = 1, loaded = 2, failed = 3, cancelled = 4 };

    static std::shared_ptr<Asset> assetWithURL(const QString& path);

    const QString& path() const { return path_; }

    // Loads the values of the keys ("tracks" and "duration" are known) and then runs the
    // completion on a background thread.
    void loadValuesAsynchronouslyForKeys(const QStringList& keys, std::function<void()> completion);
    // Loads them on the calling thread.
    void loadValuesSynchronously();
    KeyValueStatus statusOfValueForKey(const QString& key, QString* error = nullptr) const;

    // Valid once loaded.
    std::vector<AssetTrack> tracks() const;
    MediaTime duration() const;
    // The file's start time in microseconds (AV_TIME_BASE units); every track's time stamps
    // are given relative to it, so the movie starts at zero.
    std::int64_t startTime() const;

private:
    explicit Asset(QString path) : path_(std::move(path)) {}

    const QString path_;
    mutable std::mutex mutex_;
    KeyValueStatus status_ = KeyValueStatus::unknown;
    QString error_;
    std::vector<AssetTrack> tracks_;
    MediaTime duration_;
    std::int64_t startTime_ = 0;
};

// The number of frames the first video track of the movie at `path` declares, or 0 when it
// is not known. Loads the movie's values on the calling thread.
int declaredVideoFrames(const QString& path);

// The media type under which a stream appears, or empty for streams that are not tracks
// (attached cover pictures, attachments).
QString mediaTypeOfStream(const AVStream* stream);
// The offset to subtract from a stream's time stamps so that the file starts at zero.
std::int64_t startOffsetInStreamTimeBase(const AVFormatContext* file, const AVStream* stream);

} // namespace kanvo
