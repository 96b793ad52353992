// SPDX-License-Identifier: GPL-3.0-or-later
#include "StylePreviews.h"

#include "MediaKinds.h"
#include "StyleToolRunner.h"
#include "Thumbnail.h"
#include "WorkingFolder.h"

#include <QDir>
#include <QImageReader>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace kanvo {

// Lives on the previews' thread: a round runs there from start to end, one style after
// another through the style tool's runner, as the job's tool runs do. A new input or a
// cancel raises the round's CancelFlag from the owner's thread, which stops the running tool
// at once and ends the round, so the next one starts promptly.
class StylePreviews::Worker : public QObject {
public:
    explicit Worker(StylePreviews* owner) : owner_(owner) {}

    void start(std::uint64_t round, const QString& input, const QStringList& models, int side,
               const ToolOptions& options, const std::shared_ptr<CancelFlag>& cancel) {
        auto over = [&] { return cancel->isCancelled() || owner_->round_.load() != round; };
        if (input.isEmpty() || over()) return;
        const QImage small = StylePreviews::smallCopy(input, side);
        if (small.isNull() || over()) return finish(round, input, over);
        const JobFolder folder(QStringLiteral("previews"));
        const QString source = folder.path() + QStringLiteral("input.png");
        if (!folder.isValid() || !small.save(source, "PNG", 0)) return finish(round, input, over);
        for (qsizetype i = 0; i < models.size() && !over(); ++i) {
            const QString output = folder.path() + QStringLiteral("style-%1.png").arg(i);
            StyleToolRunner runner;
            runner.setOutputSink([](const QString&) {}); // a preview's output is no job's progress
            if (!runner.run(ToolRun{source, models.at(i), output, options}, cancel.get())) continue;
            if (runner.exitStatus() != 0) continue; // this style gives no preview
            const QImage preview(output);
            if (!preview.isNull() && !over()) owner_->deliver(round, models.at(i), preview);
        }
        finish(round, input, over);
    }

private:
    template <typename Over> void finish(std::uint64_t round, const QString& input, Over over) {
        if (!over()) owner_->deliverFinished(round, input);
    }

    StylePreviews* const owner_;
};

StylePreviews::StylePreviews(QObject* parent) : QObject(parent) {
    thread_.setObjectName(QStringLiteral("Style previews"));
    worker_ = new Worker(this);
    worker_->moveToThread(&thread_);
    thread_.start();
}

StylePreviews::~StylePreviews() {
    round_ = 0;
    stopRound();
    Worker* worker = worker_;
    QMetaObject::invokeMethod(
        worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

std::shared_ptr<CancelFlag> StylePreviews::stopRound() {
    std::lock_guard lock(cancelMutex_);
    if (roundCancel_) roundCancel_->cancel();
    roundCancel_ = std::make_shared<CancelFlag>();
    return roundCancel_;
}

void StylePreviews::setModels(const QStringList& modelPaths) {
    models_ = modelPaths;
}

void StylePreviews::setInput(const QString& path) {
    input_ = path;
    const std::uint64_t round = ++round_;
    const std::shared_ptr<CancelFlag> cancel = stopRound();
    Worker* worker = worker_;
    const QStringList models = models_;
    const int side = side_;
    const ToolOptions options = toolOptions_;
    QMetaObject::invokeMethod(
        worker,
        [worker, round, path, models, side, options, cancel] {
            worker->start(round, path, models, side, options, cancel);
        },
        Qt::QueuedConnection);
}

void StylePreviews::cancel() {
    ++round_;
    input_.clear();
    stopRound();
}

void StylePreviews::deliver(std::uint64_t round, const QString& modelPath, const QImage& preview) {
    QMetaObject::invokeMethod(
        this,
        [this, round, modelPath, preview] {
            if (round == round_.load()) emit previewReady(modelPath, preview);
        },
        Qt::QueuedConnection);
}

void StylePreviews::deliverFinished(std::uint64_t round, const QString& inputPath) {
    QMetaObject::invokeMethod(
        this,
        [this, round, inputPath] {
            if (round == round_.load()) emit previewsFinished(inputPath);
        },
        Qt::QueuedConnection);
}

QImage StylePreviews::smallCopy(const QString& path, int side) {
    side = std::max(side, 16);
    QImage image;
    if (isMoviePath(path)) {
        if (const auto frame = movieThumbnail(path, 4 * side)) image = *frame;
    } else {
        QImageReader reader(path);
        reader.setAutoTransform(true); // upright, as the job reads pictures
        const QSize size = reader.size();
        // Decoders that can (JPEG) decode straight at a reduced size; the final scaling is smooth.
        if (size.isValid() && std::max(size.width(), size.height()) > 4 * side)
            reader.setScaledSize(size.scaled(4 * side, 4 * side, Qt::KeepAspectRatio));
        image = reader.read();
    }
    if (image.isNull()) return {};
    if (std::max(image.width(), image.height()) > side)
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(QImage::Format_RGB32);
}

} // namespace kanvo
