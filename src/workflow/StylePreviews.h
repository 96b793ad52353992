// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Small previews of one input in every style, made in the background for the style pop-up.
//
// setInput() takes a picture (or a movie, whose first frame stands for it), makes a small
// copy (longest side about 160 pixels) in a private subfolder of the working folder and runs
// the style tool on it once per style, one style after another, on one worker thread
// ("Style previews"). Each style that works gives one previewReady(); a style whose run
// fails gives none. A new input, an empty one or cancel() ends the current round at once:
// its running tool is terminated and nothing more of it is announced. The main thread never
// waits for a tool, and the job's working files are never touched.
//
// The previews run the style tool through the same runner as the job, with their own
// output sink and stop request: they post no progress and a job's Stop never reaches them.

#include "StyleToolRunner.h"

#include "CancelFlag.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kanvo {

class StylePreviews : public QObject {
    Q_OBJECT
public:
    static constexpr int kPreviewSide = 160;

    explicit StylePreviews(QObject* parent = nullptr);
    ~StylePreviews() override; // terminates a running tool and removes the previews' files

    // The style models to preview, in order; used from the next setInput().
    void setModels(const QStringList& modelPaths);
    // The longest side of the small copy (kPreviewSide unless set); used from the next setInput().
    void setPreviewSide(int side) { side_ = side; }
    // How the tool runs (the models' pass phrase); used from the next setInput().
    void setToolOptions(const ToolOptions& options) { toolOptions_ = options; }
    // Starts previews of the file (an empty path only cancels).
    void setInput(const QString& path);
    void cancel();
    QString input() const { return input_; }

    // The small copy the tool is given: the picture (or the movie's first frame) scaled so
    // that its longer side is at most kPreviewSide. Null when the file cannot be read.
    static QImage smallCopy(const QString& path, int side = kPreviewSide);

signals:
    // One style's preview of the current input (emitted on the thread that owns this object).
    void previewReady(const QString& modelPath, const QImage& preview);
    // Every style has been tried for this input (made or failed); not emitted for a round
    // that was cancelled or replaced.
    void previewsFinished(const QString& inputPath);

private:
    class Worker;
    friend class Worker;

    // Called by the worker; drops what belongs to an older round.
    void deliver(std::uint64_t round, const QString& modelPath, const QImage& preview);
    void deliverFinished(std::uint64_t round, const QString& inputPath);

    QThread thread_;
    Worker* worker_ = nullptr;
    QStringList models_;
    QString input_;
    int side_ = kPreviewSide;
    ToolOptions toolOptions_;
    std::atomic<std::uint64_t> round_{0};
    // The running round's stop request; a new round or cancel() raises it.
    std::shared_ptr<CancelFlag> stopRound(); // raises the current flag, makes the next one
    std::mutex cancelMutex_;
    std::shared_ptr<CancelFlag> roundCancel_;
};

} // namespace kanvo
