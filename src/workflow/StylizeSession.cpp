// SPDX-License-Identifier: GPL-3.0-or-later
#include "StylizeSession.h"

#include "Desktop.h"
#include "Dispatch.h"
#include "MediaKinds.h"
#include "SettingsKeys.h"
#include "StatusTexts.h"
#include "UserDefaults.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <algorithm>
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
    bool allStyles = false;
    bool trial = false; // a test render: its result does not become the input
    JobTally tally;
    bool done = false;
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

StylizeSession::Intake StylizeSession::takeInput(const QString& path) {
    Intake in;
    input_.clear();
    movie_ = false;
    if (path.isEmpty()) return in;
    if (const QString why = whyNotUsable(path); !why.isEmpty()) {
        in.status = why;
        return in;
    }
    in.movie = isMoviePath(path);
    if (!in.movie) {
        const auto size = largestPixelSize(path);
        if (!size || size->isEmpty()) {
            in.status =
                StylizeJob::tr("%1 is not a picture that can be read.").arg(QFileInfo(path).fileName());
            return in;
        }
    }
    in.taken = true;
    in.status = StatusTexts::hitGo;
    input_ = path;
    movie_ = in.movie;
    return in;
}

ToolOptions StylizeSession::toolOptions() {
    return StylizeSettings::fromUserDefaults().tool;
}

bool StylizeSession::go(const QString& style) {
    return start(style, 0, 0);
}

bool StylizeSession::tryMovie(const QString& style, double seconds, double from) {
    if (!input_.isEmpty() && !movie_) {
        emit statusChanged(StylizeJob::tr("A test render is for movies: drop a movie first."));
        return false;
    }
    return start(style, seconds, from);
}

bool StylizeSession::start(const QString& style, double trialSeconds, double trialFrom) {
    if (input_.isEmpty()) {
        emit statusChanged(StatusTexts::dragMedia);
        return false;
    }
    // The settings of the job, read once here; nothing below reads them.
    const StylizeSettings settings = StylizeSettings::fromUserDefaults();
    if (!movie_ && !settings.pixelBudget()) {
        emit statusChanged(StylizeJob::tr("The picture size limit in the settings (%1 megapixels) is not "
                                          "usable; set a positive number.")
                               .arg(settings.maxMegapixels));
        return false;
    }
    StylizeRequest request;
    request.input = input_;
    request.movie = movie_;
    request.models = models_;
    request.style = style;
    request.settings = settings;
    request.outputFolder = outputFolder_;
    request.trialSeconds = movie_ ? trialSeconds : 0;
    request.trialFrom = trialFrom;

    auto run = std::make_shared<Run>();
    run->trial = request.trialSeconds > 0;
    run->job = std::make_shared<StylizeJob>(std::move(request));
    run->allStyles = style.isEmpty();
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
        if (auto r = live(); r && !r->done) emit styleStarted(model);
    });
    connect(job, &StylizeJob::progress, this, [this, live](double fraction, int) {
        if (auto r = live(); r && !r->done) emit progress(fraction);
    });
    connect(job, &StylizeJob::pictureToShow, this, [this, live](const QString& path) {
        if (live()) emit pictureToShow(path);
    });
    connect(job, &StylizeJob::failed, this, [this, weak](const QString& model, const QString& text) {
        // A style's failure comes with its outcome; this is a job that could not start.
        auto r = weak.lock();
        if (!r || !model.isEmpty() || r->job->isStopped()) return;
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
        emit resultMade(outcome.outputPath);
    }
    if (!u.text.isEmpty()) emit statusChanged(u.text);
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

void StylizeSession::endRun(const std::shared_ptr<Run>& run) {
    const bool stopped = run->job->isStopped();
    lastJobSucceeded_ = !stopped && run->tally.failures.isEmpty() && run->tally.madeSomething;
    if (!stopped) lastJobFailures_ = run->tally.failures;
    emit jobEnded();
}

void StylizeSession::stop() {
    if (run_) run_->job->stop();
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
