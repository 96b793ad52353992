// SPDX-License-Identifier: GPL-3.0-or-later
#include "StylizeSession.h"

#include "Asset.h"
#include "Desktop.h"
#include "Dispatch.h"
#include "MediaKinds.h"
#include "SettingsKeys.h"
#include "StatusTexts.h"
#include "UserDefaults.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

namespace kanvo {

namespace {
// The largest frame of a picture file; none when it cannot be read.
std::optional<QSize> largestPixelSize(const QString& path) {
    QFileInfo fi(path);
    if (!fi.isFile() || !fi.isReadable()) return std::nullopt;
    QImageReader reader(path);
    if (!reader.canRead()) return std::nullopt;
    int w = 0, h = 0;
    bool any = false;
    do {
        QSize s = reader.size();
        if (!s.isValid()) {
            const QImage img = reader.read();
            if (img.isNull()) break;
            s = img.size();
        }
        any = true;
        w = std::max(w, s.width());
        h = std::max(h, s.height());
    } while (reader.jumpToNextImage());
    if (!any) return std::nullopt;
    return QSize(w, h);
}

} // namespace

QString queueStateWords(const QueuedFile& file) {
    const auto withReason = [&](const QString& state) {
        return file.reason.isEmpty() ? state : state + QStringLiteral(": ") + file.reason;
    };
    switch (file.state) {
    case QueuedFile::State::waiting:
        return StatusTexts::queueWaiting;
    case QueuedFile::State::working:
        return StatusTexts::queueWorking;
    case QueuedFile::State::made:
        return withReason(StatusTexts::queueMade);
    case QueuedFile::State::failed:
        return withReason(StatusTexts::queueFailed);
    case QueuedFile::State::refused:
        return withReason(StatusTexts::queueRefused);
    }
    return {};
}

StatusUpdate statusAfterStyle(const StylizeJob::Outcome& outcome, const QStringList& models, bool allStyles,
                              JobTally& tally) {
    StatusUpdate u;
    auto noteFailure = [&] {
        tally.failures << StylizeJob::modelTitle(outcome.modelPath);
        tally.lastError = outcome.error;
        u.text = StylizeJob::failureText(outcome.modelPath, outcome.error);
    };
    // One style, or one movie through several styles: its outcome is the job's.
    if (!allStyles || (outcome.holdsAllStyles && models.size() > 1)) {
        u.jobDone = true;
        if (outcome.made) {
            tally.madeSomething = true;
            u.resultMade = u.announce = true;
            u.text = StatusTexts::created;
        } else if (!outcome.stopped) {
            noteFailure();
        }
        return u;
    }
    // Every style, the last one first: the job is over with the first.
    const qsizetype i = models.indexOf(outcome.modelPath);
    const bool last = !models.isEmpty() && outcome.modelPath == models.first();
    if (outcome.made) {
        tally.madeSomething = true;
        u.resultMade = true;
        u.text = last || i < 0
                     ? StatusTexts::created
                     : StylizeJob::tr("Crunching data... %1 of %2 styles done. Click on the picture to "
                                      "reveal the latest in the file manager.")
                           .arg(models.size() - i)
                           .arg(models.size());
    } else if (!outcome.stopped) {
        noteFailure();
    }
    if (last) {
        u.jobDone = true;
        if (tally.madeSomething) {
            if (!tally.failures.isEmpty())
                u.text =
                    StylizeJob::tr("Media created, but these styles failed: %1 (%2). Click on the picture "
                                   "to reveal it.")
                        .arg(tally.failures.join(QStringLiteral(", ")), tally.lastError);
            u.announce = true;
        } else if (!tally.failures.isEmpty()) {
            u.text = StylizeJob::tr("No media created: every style failed (%1).").arg(tally.lastError);
        }
    }
    return u;
}

// One Go: its job, what it has come to, and whether its last report has come in.
struct StylizeSession::Run {
    std::shared_ptr<StylizeJob> job;
    QString input;
    bool movie = false;
    bool allStyles = false;
    int queueIndex = -1; // the file of the queue it makes; -1 without a queue
    int queueNumber = 0; // which queue that file belongs to (files given later make a new one)
    bool trial = false;  // a test render: its result does not become the input
    JobTally tally;
    bool done = false;
    // Where the work is, for the words: the style begun (1-based) of how many, the movie's
    // frame and its declared count, the share done when the latest frame began.
    QElapsedTimer clock;
    TimeLeft left;
    int style = 0;
    int styleCount = 1;
    bool stylesAlongOneMovie = false;
    int frame = 0;
    int frameCount = 0;
    double frameBegan = 0;
    QString words;
};

StylizeSession::StylizeSession(QObject* parent) : QObject(parent) {
    // "Run all models" on a movie makes one movie unless the user chose otherwise.
    if (!UserDefaults::contains(SettingsKeys::allStylesOneVideo))
        UserDefaults::setBool(SettingsKeys::allStylesOneVideo, true);
    models_ = StylizeJob::installedModels();
}

StylizeSession::~StylizeSession() {
    stopAndWait(10000);
    // A queue that is still busy after the wait would block here forever on a main-thread
    // call it makes; leave it to the exiting process rather than hang.
    for (auto& q : queues_)
        if (!q->isDrained()) new std::shared_ptr<SerialQueue>(std::move(q));
}

QString StylizeSession::whyRefused(const QString& path, bool* movie) const {
    if (const QString why = whyNotUsable(path); !why.isEmpty()) return why;
    *movie = isMoviePath(path);
    if (!*movie) {
        const auto size = largestPixelSize(path);
        if (!size || size->isEmpty())
            return StylizeJob::tr("%1 is not a picture that can be read.").arg(QFileInfo(path).fileName());
    }
    return {};
}

StylizeSession::Intake StylizeSession::takeInput(const QString& path) {
    Intake in;
    input_.clear();
    original_.clear();
    madeFrom_.clear();
    movie_ = false;
    if (!queue_.empty()) {
        queue_.clear();
        ++queueNumber_;
        emit queueChanged();
    }
    if (path.isEmpty()) return in;
    bool movie = false;
    if (const QString why = whyRefused(path, &movie); !why.isEmpty()) {
        in.status = why;
        return in;
    }
    in.taken = true;
    in.movie = movie;
    in.status = StatusTexts::hitGo;
    input_ = original_ = path;
    movie_ = movie;
    return in;
}

StylizeSession::Intake StylizeSession::takeInputs(const QStringList& paths) {
    if (paths.size() <= 1) return takeInput(paths.value(0));
    Intake in;
    input_.clear();
    original_.clear();
    madeFrom_.clear();
    movie_ = false;
    queue_.clear();
    ++queueNumber_;
    for (const QString& path : paths) {
        QueuedFile file;
        file.given = file.input = path;
        file.reason = whyRefused(path, &file.movie);
        if (!file.reason.isEmpty()) {
            file.state = QueuedFile::State::refused;
            // The list names the file already: the reason alone, without its name in front.
            const QString name = QFileInfo(path).fileName() + QLatin1Char(' ');
            if (file.reason.startsWith(name)) file.reason = file.reason.mid(name.size());
            if (file.reason.endsWith(QLatin1Char('.'))) file.reason.chop(1);
        } else if (!in.taken) {
            in.taken = true;
            in.movie = file.movie;
            input_ = path;
            movie_ = file.movie;
        }
        queue_.push_back(std::move(file));
    }
    in.status = in.taken ? StatusTexts::hitGo
                         : StylizeJob::tr("None of the %1 files can be stylized.").arg(paths.size());
    emit queueChanged();
    return in;
}

bool StylizeSession::inputIsResult() const {
    if (!queue_.empty())
        return std::any_of(queue_.begin(), queue_.end(),
                           [](const QueuedFile& f) { return f.input != f.given; });
    return !input_.isEmpty() && input_ != original_;
}

bool StylizeSession::backToOriginal() {
    // Not while a job reports: its result is about to become the input.
    if ((run_ && !run_->done && !run_->job->isStopped()) || !inputIsResult()) return false;
    madeFrom_.clear();
    lastResult_.clear();
    if (!queue_.empty()) {
        for (QueuedFile& f : queue_)
            f.input = f.given;
        for (const QueuedFile& f : queue_)
            if (f.state != QueuedFile::State::refused) {
                input_ = f.given;
                movie_ = f.movie;
                break;
            }
        emit queueChanged();
    } else {
        input_ = original_;
        movie_ = isMoviePath(original_);
    }
    emit inputChanged(input_);
    return true;
}

ToolOptions StylizeSession::toolOptions() {
    return StylizeSettings::fromUserDefaults().tool;
}

bool StylizeSession::go(const QString& style) {
    if (queue_.empty()) {
        if (input_.isEmpty()) {
            emit statusChanged(StatusTexts::dragMedia);
            return false;
        }
        return startJob(input_, movie_, style, -1, 0, 0);
    }
    queueStyle_ = style;
    queueMadeSomething_ = false;
    if (nextWaiting() < 0) {
        // Nothing waits: every file goes again, a made one on its latest result.
        for (QueuedFile& f : queue_)
            if (f.state == QueuedFile::State::made || f.state == QueuedFile::State::failed) {
                f.state = QueuedFile::State::waiting;
                f.reason.clear();
            }
    }
    const int next = nextWaiting();
    if (next < 0) {
        emit statusChanged(StatusTexts::dragMedia);
        return false;
    }
    return startQueued(next);
}

bool StylizeSession::tryMovie(const QString& style, double seconds, double from) {
    if (input_.isEmpty()) {
        emit statusChanged(StatusTexts::dragMedia);
        return false;
    }
    if (!movie_) {
        emit statusChanged(StylizeJob::tr("A test render is for movies: drop a movie first."));
        return false;
    }
    return startJob(input_, movie_, style, -1, seconds, from);
}

int StylizeSession::nextWaiting() const {
    for (size_t i = 0; i < queue_.size(); ++i)
        if (queue_[i].state == QueuedFile::State::waiting) return int(i);
    return -1;
}

bool StylizeSession::startQueued(int index) {
    QueuedFile& file = queue_[size_t(index)];
    input_ = file.input;
    movie_ = file.movie;
    if (!startJob(file.input, file.movie, queueStyle_, index, 0, 0)) return false;
    file.state = QueuedFile::State::working;
    file.reason.clear();
    emit queueChanged();
    if (!file.movie) emit pictureToShow(file.input);
    return true;
}

bool StylizeSession::startJob(const QString& input, bool movie, const QString& style, int queueIndex,
                              double trialSeconds, double trialFrom) {
    // The settings of the job, read once here; nothing below reads them.
    const StylizeSettings settings = StylizeSettings::fromUserDefaults();
    if (!movie && !settings.pixelBudget()) {
        emit statusChanged(StylizeJob::tr("The picture size limit in the settings (%1 megapixels) is not "
                                          "usable; set a positive number.")
                               .arg(settings.maxMegapixels));
        return false;
    }
    StylizeRequest request;
    request.input = input;
    request.movie = movie;
    request.models = models_;
    request.style = style;
    request.settings = settings;
    request.outputFolder = outputFolder_;
    request.trialSeconds = movie ? trialSeconds : 0;
    request.trialFrom = trialFrom;

    auto run = std::make_shared<Run>();
    run->trial = request.trialSeconds > 0;
    run->job = std::make_shared<StylizeJob>(std::move(request));
    run->input = input;
    run->movie = movie;
    run->allStyles = style.isEmpty();
    run->queueIndex = queueIndex;
    run->queueNumber = queueNumber_;
    run->stylesAlongOneMovie = movie && run->allStyles && settings.allStylesOneVideo && models_.size() > 1;
    run->styleCount = run->allStyles ? std::max<int>(1, int(models_.size())) : 1;
    if (movie && !run->trial) run->frameCount = declaredVideoFrames(input);
    run->clock.start();
    run_ = run;
    emit statusChanged(StatusTexts::crunching);
    follow(run);

    // A job started right after a Stop waits on its own queue until the stopped one has
    // returned, so the two never share the runner or the working folder.
    std::erase_if(queues_, [](const auto& q) { return q->isDrained(); });
    std::vector<std::shared_ptr<SerialQueue>> earlier = queues_;
    auto queue = std::make_shared<SerialQueue>(QStringLiteral("netQueue"));
    queues_.push_back(queue);
    QPointer<StylizeSession> self(this);
    queue->async([self, earlier, run] {
        for (const auto& q : earlier)
            q->waitUntilDrained();
        run->job->run();
        runOnMainAsync([self, run] {
            if (self) self->endRun(run);
        });
    });
    return true;
}

QueuedFile* StylizeSession::queuedFileOf(const Run& run) {
    if (run.queueIndex < 0 || run.queueNumber != queueNumber_ || size_t(run.queueIndex) >= queue_.size())
        return nullptr;
    return &queue_[size_t(run.queueIndex)];
}

void StylizeSession::sayProgress(Run& run, double fraction) {
    const double now = run.clock.elapsed() / 1000.0;
    ProgressPlace place;
    if (queuedFileOf(run)) {
        for (size_t i = 0; i < queue_.size(); ++i) {
            if (queue_[i].state == QueuedFile::State::refused) continue;
            ++place.fileCount;
            if (int(i) <= run.queueIndex) place.file = place.fileCount;
        }
    }
    if (run.movie) {
        place.frame = run.frame;
        place.frameCount = run.frameCount;
    }
    if (run.stylesAlongOneMovie) {
        place.styleCount = int(models_.size());
        place.style = std::clamp(int(std::floor(fraction * place.styleCount)) + 1, 1, place.styleCount);
    } else {
        place.style = run.style;
        place.styleCount = run.styleCount;
    }
    place.secondsLeft = run.left.secondsLeft(now);
    const QString words = kanvo::progressWords(place);
    if (words.isEmpty() || words == run.words) return;
    run.words = words;
    emit progressWords(words);
}

void StylizeSession::follow(const std::shared_ptr<Run>& run) {
    StylizeJob* job = run->job.get();
    // The job emits on its own threads; each signal is handed to this object's thread and
    // dropped there once the job has been stopped or has made its last report. The
    // handlers hold the run weakly: the job they belong to owns them.
    const std::weak_ptr<Run> weak = run;
    auto live = [weak]() -> std::shared_ptr<Run> {
        auto r = weak.lock();
        return r && !r->job->isStopped() ? r : nullptr;
    };
    connect(job, &StylizeJob::styleStarted, this, [this, live](const QString& model) {
        auto r = live();
        if (!r || r->done) return;
        ++r->style;
        // A still's pieces of work are its styles; a movie's are its frames.
        if (!r->movie) r->left.update(double(r->style - 1) / r->styleCount, r->clock.elapsed() / 1000.0);
        emit styleStarted(model);
    });
    connect(job, &StylizeJob::progress, this, [this, live](double fraction, int frame) {
        auto r = live();
        if (!r || r->done) return;
        if (r->movie && frame > 0 && frame != r->frame) {
            // The frame before this one is done: the share reported when it began.
            r->left.update(r->frameBegan, r->clock.elapsed() / 1000.0);
            r->frameBegan = fraction;
            r->frame = frame;
        }
        emit progress(fraction);
        sayProgress(*r, fraction);
    });
    connect(job, &StylizeJob::pictureToShow, this, [this, live](const QString& path) {
        if (live()) emit pictureToShow(path);
    });
    connect(job, &StylizeJob::failed, this, [this, weak](const QString& model, const QString& text) {
        // A style's failure comes with its outcome; this is a job that could not start.
        auto r = weak.lock();
        if (!r || !model.isEmpty() || r->job->isStopped()) return;
        if (QueuedFile* file = queuedFileOf(*r)) {
            file->state = QueuedFile::State::failed;
            file->reason = text;
            emit queueChanged();
        }
        emit statusChanged(text);
        r->done = true;
        emit idle();
    });
    connect(job, &StylizeJob::resuming, this, [this, live](int frame, int total) {
        if (live())
            emit statusChanged(total > 0
                                   ? StylizeJob::tr("Resuming at frame %1 of %2...").arg(frame).arg(total)
                                   : StylizeJob::tr("Resuming at frame %1...").arg(frame));
    });
    connect(job, &StylizeJob::styleFinished, this, [this, live](const StylizeJob::Outcome& outcome) {
        if (auto r = live()) report(*r, outcome);
    });
}

void StylizeSession::report(Run& run, const StylizeJob::Outcome& outcome) {
    if (run.allStyles) emit styleShown(outcome.modelPath);
    const StatusUpdate u = statusAfterStyle(outcome, models_, run.allStyles, run.tally);
    if (u.resultMade) {
        lastResult_ = outcome.outputPath;
        madeFrom_ = run.input;
        emit resultMade(outcome.outputPath);
    }
    if (!u.text.isEmpty()) emit statusChanged(u.text);
    if (run.queueIndex >= 0) {
        if (!u.jobDone) return;
        if (queuedFileOf(run)) {
            reportQueued(run, u);
        } else {
            // Files given while it ran replaced its queue: the new files wait for their Go.
            run.done = true;
            emit idle();
        }
        return;
    }
    if (u.announce) {
        deliverUserNotification(StatusTexts::doneTitle, StatusTexts::doneBody);
        if (!run.trial) { // a test render is looked at; the movie stays the input
            input_ = lastResult_;
            emit inputChanged(input_);
        }
    }
    if (u.jobDone) {
        run.done = true;
        emit idle();
    }
}

void StylizeSession::reportQueued(Run& run, const StatusUpdate& u) {
    QueuedFile& file = *queuedFileOf(run);
    if (run.tally.madeSomething) {
        file.state = QueuedFile::State::made;
        if (!run.tally.failures.isEmpty())
            file.reason = StylizeJob::tr("%1 failed (%2)")
                              .arg(run.tally.failures.join(QStringLiteral(", ")), run.tally.lastError);
        // As with one file, the result is what the next Go stylizes.
        if (u.announce) file.input = lastResult_;
        queueMadeSomething_ = true;
    } else {
        file.state = QueuedFile::State::failed;
        file.reason = run.tally.lastError.isEmpty() ? u.text : run.tally.lastError;
    }
    run.done = true;
    emit queueChanged();
    if (const int next = nextWaiting(); next >= 0 && startQueued(next)) return;
    // The queue is through: one notification for all of it.
    input_ = file.input;
    movie_ = file.movie;
    if (queueMadeSomething_) deliverUserNotification(StatusTexts::doneTitle, StatusTexts::doneBody);
    emit inputChanged(input_);
    emit idle();
}

void StylizeSession::endRun(const std::shared_ptr<Run>& run) {
    const bool stopped = run->job->isStopped();
    lastJobSucceeded_ = !stopped && run->tally.failures.isEmpty() && run->tally.madeSomething;
    if (!stopped) lastJobFailures_ = run->tally.failures;
    emit jobEnded();
}

void StylizeSession::stop() {
    if (run_) {
        run_->job->stop();
        // The file being made waits again with the rest of the queue.
        if (QueuedFile* file = queuedFileOf(*run_); file && file->state == QueuedFile::State::working) {
            file->state = QueuedFile::State::waiting;
            emit queueChanged();
        }
    }
    lastResult_.clear();
}

bool StylizeSession::isRunning() const {
    return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return !q->isDrained(); });
}

bool StylizeSession::stopAndWait(int timeoutMs) {
    if (!isRunning()) return true;
    if (run_) run_->job->stop();
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The event loop keeps serving the job's calls to this thread while it winds down.
    QTimer recheck;
    connect(&recheck, &QTimer::timeout, &loop, [&] {
        if (!isRunning()) loop.quit();
    });
    recheck.start(20);
    deadline.start(timeoutMs);
    loop.exec();
    return !isRunning();
}

} // namespace kanvo
