// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target over the movie reader: the bytes become a movie file, which is loaded,
// read through a decoding video output and stored-sample outputs for a few samples each,
// and thumbnailed.
// Run: build/tests/media_reader_fuzz -max_len=65536 -rss_limit_mb=4096 [corpus folder]

#include "AssetReader.h"
#include "Thumbnail.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using namespace kanvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // static, so the directory is made once and removed when the process exits. Every input reuses
    // the same file.
    static QTemporaryDir dir;
    const QString path = dir.filePath("input.mov");
    {
        QFile f(path);
        // Truncate, so a shorter input leaves no bytes of the previous one behind.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }

    auto asset = Asset::assetWithURL(path);
    asset->loadValuesSynchronously();
    // The reader part runs only when the tracks loaded. A file that failed still reaches the
    // thumbnail below.
    if (asset->statusOfValueForKey("tracks") == Asset::KeyValueStatus::loaded) {
        (void)asset->duration().seconds();
        QString error;
        if (auto reader = AssetReader::assetReaderWithAsset(asset, &error)) {
            std::vector<std::shared_ptr<AssetReaderTrackOutput>> outputs;
            bool decoding = false;
            for (const AssetTrack& track : asset->tracks()) {
                std::optional<QVariantMap> settings;
                // Only the first video track gets a decoding output, with pixel format 32. Every
                // other track gets a stored-sample output with no settings.
                if (track.mediaType == AVMediaTypeVideo && !decoding) {
                    settings = QVariantMap{{kCVPixelBufferPixelFormatTypeKey, 32u}};
                    decoding = true;
                }
                outputs.push_back(AssetReaderTrackOutput::assetReaderTrackOutputWithTrack(track, settings));
                reader->addOutput(outputs.back());
            }
            if (reader->startReading()) {
                // Up to four rounds, taking one sample from each output per round, so the outputs
                // are read interleaved.
                for (int round = 0; round < 4; ++round)
                    for (const auto& output : outputs)
                        if (SampleBufferPtr s = output->copyNextSampleBuffer()) {
                            (void)s->presentationTimeStamp().seconds();
                            // Reading the last byte of the last row exposes a pixel buffer shorter
                            // than width × height × 4 bytes.
                            if (const PixelBufferRef& image = s->imageBuffer())
                                (void)image->row(image->height() - 1)[4 * image->width() - 1];
                        }
                reader->cancelReading();
            }
        }
    }
    (void)movieThumbnail(path, 64);
    return 0;
}
