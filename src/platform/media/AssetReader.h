// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reads the samples of an asset's tracks. One reader owns one demuxer; each track output
// has its own queue of stored packets. Asking one output for its next sample demuxes,
// under the reader's lock, until that output's queue has a packet; packets of the other
// tracks are kept in their outputs' queues. Video outputs with decompression settings
// decode on the caller's thread into 32-bit ARGB pixel buffers; outputs without settings
// hand out the stored packets unchanged. Time stamps are given relative to the file's
// start, so every movie starts at zero.

#include "Asset.h"
#include "SampleBuffer.h"

#include <QString>
#include <QVariantMap>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kanvo {

// Keys of the decompression settings of a video output.
inline const QString kCVPixelBufferPixelFormatTypeKey = QStringLiteral("PixelFormatType");
inline const QString kCVPixelBufferIOSurfacePropertiesKey = QStringLiteral("IOSurfaceProperties");

class AssetReader;

class AssetReaderTrackOutput {
public:
    // outputSettings: std::nullopt for stored samples; for video, decompression settings
    // whose pixel format is 32 (ARGB).
    static std::shared_ptr<AssetReaderTrackOutput>
    assetReaderTrackOutputWithTrack(const AssetTrack& track, std::optional<QVariantMap> outputSettings);
    ~AssetReaderTrackOutput();

    const AssetTrack& track() const { return track_; }
    const QString& mediaType() const { return track_.mediaType; }
    const std::optional<QVariantMap>& outputSettings() const { return settings_; }
    QString description() const;

    // The next sample, or nullptr at the end of the track or when the reader has stopped
    // (failed or cancelled). Call from one thread at a time.
    SampleBufferPtr copyNextSampleBuffer();

private:
    friend class AssetReader;
    struct Decoder;
    AssetReaderTrackOutput(AssetTrack track, std::optional<QVariantMap> settings);
    bool decodes() const { return settings_.has_value(); }
    SampleBufferPtr nextDecodedFrame(AssetReader& reader);

    const AssetTrack track_;
    const std::optional<QVariantMap> settings_;
    std::weak_ptr<AssetReader> reader_;

    // Guarded by the reader's lock.
    std::deque<ff::Packet> queue_;
    bool ended_ = false;

    // Stream facts, set when reading starts.
    AVRational timeBase_{1, 1};
    std::int64_t startOffset_ = 0;
    FormatDescriptionRef format_;

    std::unique_ptr<Decoder> decoder_; // used only by the consuming thread
};

class AssetReader : public std::enable_shared_from_this<AssetReader> {
public:
    enum class Status { unknown = 0, reading = 1, completed = 2, failed = 3, cancelled = 4 };

    // Opens its own demuxer on the asset's file; nullptr with the reason in *error.
    static std::shared_ptr<AssetReader> assetReaderWithAsset(const std::shared_ptr<Asset>& asset,
                                                             QString* error);
    ~AssetReader();

    const std::shared_ptr<Asset>& asset() const { return asset_; }
    bool canAddOutput(const std::shared_ptr<AssetReaderTrackOutput>& output) const;
    void addOutput(std::shared_ptr<AssetReaderTrackOutput> output);
    const std::vector<std::shared_ptr<AssetReaderTrackOutput>>& outputs() const { return outputs_; }

    // Prepares the outputs' decoders and starts reading. False with error() on failure.
    bool startReading();
    void cancelReading();
    Status status() const;
    QString error() const;

private:
    friend class AssetReaderTrackOutput;
    AssetReader(std::shared_ptr<Asset> asset, ff::InputContext file);

    // The next stored packet of the output's track; nullptr at its end or when stopped.
    ff::Packet nextPacket(AssetReaderTrackOutput& output);
    void outputEnded(AssetReaderTrackOutput& output);
    void fail(const QString& why);

    const std::shared_ptr<Asset> asset_;
    mutable std::mutex mutex_;
    ff::InputContext file_;
    std::vector<std::shared_ptr<AssetReaderTrackOutput>> outputs_;
    Status status_ = Status::unknown;
    QString error_;
    bool endOfFile_ = false;
};

} // namespace kanvo
