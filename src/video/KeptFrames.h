// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A movie job's finished frames, kept as they are made: encoded, in segments, in the user's
// cache folder ($XDG_CACHE_HOME/kanvo, else ~/.cache/kanvo; mode 0700). A job that is
// stopped, killed or cut off by a power failure loses only the segment it was making; run
// again with the same identity (the same unchanged input, style and settings), it takes the
// kept segments up and goes on from there.
//
// Each job has a folder named from a hash of its identity ("job-<hash>"), never from the
// input's name. Its files are written under a temporary name, flushed to the disk and renamed
// into place, so a file under its own name is always complete; each ends in a checksum of
// what it holds. A lock (flock) on the folder's "lock" file keeps two processes from working
// on one job, and keeps a job in use from being pruned or discarded.

#include "AssetWriter.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kanvo {

class KeptFrames {
public:
    // Kept jobs beyond this many bytes in all are removed, oldest first.
    static constexpr qint64 kSizeLimit = qint64(2) << 30;

    // One segment of a video track: frames [firstFrame, firstFrame + frameCount) as one run
    // of the encoder, which began with a key frame.
    struct Segment {
        qint64 firstFrame = 0;
        qint64 frameCount = 0;
        AVRational timeBase{1, 1};
        QByteArray headers; // the encoder's stream headers
        std::vector<EncodedPacket> packets;
    };

    // The cache folder of kept jobs; empty when there is no home folder.
    static QString cacheFolder();
    // The folder's name for a job of this identity.
    static QString folderName(const QByteArray& identity);

    // Opens (makes when needed) the job's folder and takes its lock. Empty, with the reason,
    // when the cache folder cannot be used safely or another process works on the job.
    static std::unique_ptr<KeptFrames> open(const QByteArray& identity, QString* why);
    ~KeptFrames(); // releases the lock
    KeptFrames(const KeptFrames&) = delete;
    KeptFrames& operator=(const KeptFrames&) = delete;

    QString path() const { return path_; }

    // How many segments of `track`, from the first on, are complete and follow one another
    // in spans of `framesPerSegment` frames with these stream headers.
    int keptSegments(int track, qint64 framesPerSegment, const QByteArray& headers) const;
    std::optional<Segment> readSegment(int track, int index) const;
    bool writeSegment(int track, int index, const Segment& segment, QString* why);

    // What a chain of frames needs to go on after segment `index` (steady movies).
    std::optional<QByteArray> readChainState(int track, int index) const;
    bool writeChainState(int track, int index, const QByteArray& state, QString* why);
    // Removes the chain states of `track` kept for segments before `index`.
    void removeChainStatesBefore(int track, int index);

    // Removes the job's folder with everything in it (the movie is made).
    bool discard();

    // Bytes the kept jobs take in all.
    static qint64 totalSize();
    // Removes kept jobs, the least recently used first, until the rest take at most `limit`
    // bytes. A job in use (locked) is never removed.
    static void prune(qint64 limit = kSizeLimit);
    // Removes every kept job not in use; returns how many.
    static int discardAll();

private:
    KeptFrames(QString path, int lockFd);
    QString segmentPath(int track, int index) const;
    QString chainPath(int track, int index) const;
    bool writeFile(const QString& path, const QByteArray& body, QString* why) const;
    std::optional<QByteArray> readFile(const QString& path) const;
    void touch();

    QString path_; // ends without "/"
    int lockFd_ = -1;
};

} // namespace kanvo
