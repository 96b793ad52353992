// SPDX-License-Identifier: GPL-3.0-or-later
#include "StylePreviews.h"

#include "Bundle.h"
#include "MediaKinds.h"
#include "StyleToolRunner.h"
#include "Thumbnail.h"
#include "WorkingFolder.h"

#include <QDir>
#include <QImageReader>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace kanvo {

namespace {

// How long a terminated tool may take to exit before it is killed.
constexpr int kTerminateGraceMs = 2000;

} // namespace

// Lives on the previews' thread and is driven by its event loop: one tool process at a
// time, the next style started when the last one has finished.
class StylePreviews::Worker : public QObject {
public:
    explicit Worker(StylePreviews* owner) : owner_(owner) {}
    ~Worker() override { stopTool(/*wait=*/true); }

    void start(std::uint64_t round, const QString& input, const QStringList& models, int side,
               const ToolOptions& options) {
        stopTool(false);
        folder_.reset();
        round_ = round;
        input_ = input;
        models_ = models;
        options_ = options;
        next_ = 0;
        if (input.isEmpty() || !current()) return;

        const QImage small = StylePreviews::smallCopy(input, side);
        if (small.isNull() || !current()) return finish();
        folder_ = std::make_unique<JobFolder>(QStringLiteral("previews"));
        source_ = folder_->path() + QStringLiteral("input.png");
        if (!folder_->isValid() || !small.save(source_, "PNG", 0)) {
            folder_.reset();
            return finish();
        }
        runNext();
    }

    void stop() {
        round_ = 0;
        stopTool(false);
        folder_.reset();
    }

private:
    bool current() const { return owner_->round_.load() == round_; }

    void runNext() {
        if (!current()) return;
        if (next_ >= models_.size()) return finish();
        const QString model = models_.at(next_);
        const QString output = folder_->path() + QStringLiteral("style-%1.png").arg(next_);
        ++next_;
        QFile::remove(output);

        auto* process = new QProcess(this);
        process_ = process;
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(QProcess::nullDevice());
        connect(process, &QProcess::finished, this,
                [this, process, model, output](int code, QProcess::ExitStatus status) {
                    process->deleteLater();
                    if (process_ != process) return; // stopped: its round is over
                    process_ = nullptr;
                    if (status == QProcess::NormalExit && code == 0) {
                        QImage preview(output);
                        if (!preview.isNull()) owner_->deliver(round_, model, preview);
                    }
                    runNext();
                });
        connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart || process_ != process) return;
            process->deleteLater();
            process_ = nullptr;
            runNext(); // no tool: this style gives no preview
        });
        // The command line and environment the job's runner gives the tool.
        const ToolRun run{source_, model, output, options_};
        QStringList env;
        for (const QByteArray& entry : StyleToolRunner::toolEnvironment(run))
            env << QString::fromLocal8Bit(entry);
        process->setEnvironment(env);
        process->start(Bundle::auxiliaryExecutable(QStringLiteral("gen")),
                       StyleToolRunner::argumentsFor(run));
    }

    void finish() {
        if (current()) owner_->deliverFinished(round_, input_);
    }

    // Ends the running tool, if any: SIGTERM, then SIGKILL if it lingers. With wait, blocks
    // this thread until it has exited.
    void stopTool(bool wait) {
        QProcess* process = process_;
        process_ = nullptr;
        if (!process) return;
        if (process->state() == QProcess::NotRunning) {
            process->deleteLater();
            return;
        }
        process->terminate();
        if (wait) {
            if (!process->waitForFinished(kTerminateGraceMs)) {
                process->kill();
                process->waitForFinished(-1);
            }
            delete process;
            return;
        }
        QPointer<QProcess> guarded(process);
        QTimer::singleShot(kTerminateGraceMs, this, [guarded] {
            if (guarded && guarded->state() != QProcess::NotRunning) guarded->kill();
        });
    }

    StylePreviews* const owner_;
    std::uint64_t round_ = 0;
    QString input_;
    QStringList models_;
    ToolOptions options_;
    qsizetype next_ = 0;
    std::unique_ptr<JobFolder> folder_;
    QString source_;
    QProcess* process_ = nullptr;
};

StylePreviews::StylePreviews(QObject* parent) : QObject(parent) {
    thread_.setObjectName(QStringLiteral("Style previews"));
    worker_ = new Worker(this);
    worker_->moveToThread(&thread_);
    thread_.start();
}

StylePreviews::~StylePreviews() {
    round_ = 0;
    Worker* worker = worker_;
    QMetaObject::invokeMethod(
        worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

void StylePreviews::setModels(const QStringList& modelPaths) {
    models_ = modelPaths;
}

void StylePreviews::setInput(const QString& path) {
    input_ = path;
    const std::uint64_t round = ++round_;
    Worker* worker = worker_;
    const QStringList models = models_;
    const int side = side_;
    const ToolOptions options = toolOptions_;
    QMetaObject::invokeMethod(
        worker,
        [worker, round, path, models, side, options] { worker->start(round, path, models, side, options); },
        Qt::QueuedConnection);
}

void StylePreviews::cancel() {
    ++round_;
    input_.clear();
    Worker* worker = worker_;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->stop(); }, Qt::QueuedConnection);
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
