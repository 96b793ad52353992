// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Test movies made with the ffmpeg command-line tool, and ffprobe queries on results.

#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kanvo::test {

// Runs `ffmpeg -nostdin -v error -y <args>`; true on exit code 0. Output goes to the test log on failure.
bool ffmpeg(const QStringList& args);

// Makes `path` from lavfi sources: video "testsrc2" of size WxH at `rate` for `seconds`,
// plus the extra arguments (codec choices, extra inputs...). Returns path or empty.
QString makeMovie(const QString& path, int width, int height, double seconds, const QStringList& extra = {},
                  const QString& rate = QStringLiteral("25"));

// Makes `path`: a still, textured 96x64 scene (its picture saved beside it as a PNG) with
// fresh sensor noise in every frame, at 10 frames a second for `seconds`, in lossless H.264.
// Returns path or empty.
QString stillNoisyMovie(const QString& path, double seconds);

// ffprobe -show_streams -show_format as JSON.
QJsonObject probe(const QString& path);
// The streams array's entries of one codec_type ("video", "audio", "subtitle", "data").
QList<QJsonObject> probeStreams(const QString& path, const QString& codecType);

// How many packets the stream (ffprobe specifier, e.g. "a:0") has, counted by reading them.
int packetCount(const QString& path, const QString& stream);

// The presentation times of the first video stream's frames as ffprobe prints them (seconds).
QStringList videoFrameTimes(const QString& path);

// `ffmpeg -i path -map <map> -c copy -f md5 -`: the digest of the stream's packet data.
QString streamDigest(const QString& path, const QString& map);

// The video frame shown at `seconds` (first video stream), decoded by the ffmpeg tool as it
// would show it (turned upright). Null on failure.
QImage frameAt(const QString& path, double seconds);

} // namespace kanvo::test
