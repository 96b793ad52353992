// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ProgressWords.h"
#include "StylizeJob.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace kanvo {

class SerialQueue;

// What a job has come to so far, as the window tells it: the styles that made nothing and
// whether anything was made.
struct JobTally {
    QStringList failures; // titles of the styles that made nothing, in run order
    QString lastError;    // why the latest of them failed
    bool madeSomething = false;
};

// What the window does after one style of a job.
struct StatusUpdate {
    QString text;            // the new status line; empty: it stays as it is
    bool resultMade = false; // the outcome's output is complete
    bool announce = false;   // the job made its result: tell the desktop, the result becomes the input
    bool jobDone = false;    // no further style follows: the controls go back to Go
};

// One file of the window's queue (several files given at once).
struct QueuedFile {
    enum class State { waiting, working, made, failed, refused };
    QString given;      // the file as the user gave it
    QString input;      // what its next run stylizes: the file given, or its latest result
    bool movie = false; // the input is a movie
    State state = State::waiting;
    QString reason; // why it failed or was refused, in words
};

// "waiting", "working", "made", "failed: <reason>", "refused: <reason>".
QString queueStateWords(const QueuedFile& file);

// The status after a style's outcome: `models` are the installed styles in pop-up order,
// `allStyles` says the job runs every style (the last one first). Updates `tally`. Pure: it
// reads nothing but its arguments.
StatusUpdate statusAfterStyle(const StylizeJob::Outcome& outcome, const QStringList& models, bool allStyles,
                              JobTally& tally);

// The window's core, without any widget: it owns the current input, runs one StylizeJob at
// a time (a job started while a stopped one winds down waits for it on its own queue,
// "netQueue"), stops a job through the job itself, makes a result the next input, and
// turns the job's signals into what the window shows. Live on the main thread; every
// signal is emitted there.
class StylizeSession : public QObject {
    Q_OBJECT
public:
    explicit StylizeSession(QObject* parent = nullptr);
    ~StylizeSession() override; // stops a running job and waits for it (bounded)

    // The installed styles, in pop-up order, as found when the session was made.
    const QStringList& models() const { return models_; }

    // Takes `path` in as the input. Refused (missing, unreadable, not a picture or movie):
    // the input is cleared and `status` says why. An empty path clears the input and says
    // nothing.
    struct Intake {
        bool taken = false;
        bool movie = false;
        QString status;
    };
    Intake takeInput(const QString& path);
    // Takes several files in as a queue, each checked as takeInput() checks one: those that
    // can be stylized wait for Go, the others are listed as refused with the reason. With
    // one path (or none) it is takeInput() and there is no queue. `taken` says whether any
    // file waits; the input is the first of them.
    Intake takeInputs(const QStringList& paths);
    // The queue, in the order the files were given; empty with one file.
    const std::vector<QueuedFile>& queue() const { return queue_; }
    bool hasQueue() const { return !queue_.empty(); }
    QString input() const { return input_; }
    bool inputIsMovie() const { return movie_; }
    // The latest result made (empty after Stop).
    QString lastResult() const { return lastResult_; }
    // The file the user gave (not a result made from it); empty with a queue.
    QString originalInput() const { return original_; }
    // The input is a result, made by an earlier Go, rather than a file the user gave.
    bool inputIsResult() const;
    // The file the latest result was made from (for comparing the two); empty when no
    // result has been made from the current input's line.
    QString madeFrom() const { return madeFrom_; }
    // Makes the files the user gave the input again (every file of a queue); false while a
    // job runs or when the input already is the file given.
    bool backToOriginal();

    // How the style tool runs, from the stored settings (for the style previews).
    static ToolOptions toolOptions();
    // Where results go; empty (the default): the Pictures folder + "/Kanvo".
    void setOutputFolder(const QString& folder) { outputFolder_ = folder; }

    // Starts a job on the input with one style, or every style when `style` is empty, with
    // the stored settings read now. False when it cannot start; statusChanged() said why.
    // With a queue, the waiting files are made one after the other (when none waits, every
    // file that was made or failed goes again, a made one on its latest result).
    bool go(const QString& style);
    // A test render of the movie input: `seconds` seconds from `from` on, under a name of its
    // own; the input stays the movie. False (and said why) when the input is not a movie.
    bool tryMovie(const QString& style, double seconds, double from = 0);
    // Stops the running job: nothing more of it is reported, and the last result is forgotten.
    // The file of a queue that was being made waits again with the rest.
    void stop();
    // Whether a job (running or winding down) is on any queue.
    bool isRunning() const;
    // Stops a running job and waits, serving the event loop, until every job queue has
    // drained or the timeout passed. Returns whether all drained.
    bool stopAndWait(int timeoutMs);

    bool lastJobSucceeded() const { return lastJobSucceeded_; }
    QStringList lastJobFailures() const { return lastJobFailures_; }

signals:
    void statusChanged(const QString& text);
    void styleStarted(const QString& modelPath);
    // The share of the job done, 0..1.
    void progress(double fraction);
    // A movie frame just made, or a still result.
    void pictureToShow(const QString& path);
    // An all-styles job shows the style whose outcome came in.
    void styleShown(const QString& modelPath);
    // A new output file was made.
    void resultMade(const QString& path);
    // A result became the input (the next Go stylizes it).
    void inputChanged(const QString& path);
    // The job's last report came in: the controls go back to Go.
    void idle();
    // A job has ended (completed, failed or stopped).
    void jobEnded();
    // Where the work is, in words ("Frame 30 of 75 · about 1 min left"); said when it
    // changes, never for a single still with one style.
    void progressWords(const QString& words);
    // A file of the queue changed its state, or a new queue was taken in.
    void queueChanged();

private:
    struct Run;
    // Checks one file as takeInput() does: the reason it is refused, or empty.
    QString whyRefused(const QString& path, bool* movie) const;
    // `trialSeconds` above 0: a test render of that many seconds of the movie from `trialFrom`.
    bool startJob(const QString& input, bool movie, const QString& style, int queueIndex, double trialSeconds,
                  double trialFrom);
    bool startQueued(int index);
    int nextWaiting() const;
    // The file of the queue a run makes; none without a queue, or when files given since
    // have replaced that queue.
    QueuedFile* queuedFileOf(const Run& run);
    void sayProgress(Run& run, double fraction);
    void follow(const std::shared_ptr<Run>& run);
    void report(Run& run, const StylizeJob::Outcome& outcome);
    // A file of the queue is done: its state, then the next file or the end of the queue.
    void reportQueued(Run& run, const StatusUpdate& update);
    void endRun(const std::shared_ptr<Run>& run);

    QStringList models_;
    QString input_;
    bool movie_ = false;
    QString lastResult_;
    QString original_;
    QString madeFrom_;
    QString outputFolder_;
    std::vector<QueuedFile> queue_;
    int queueNumber_ = 0; // counts the queues taken in
    QString queueStyle_;  // the style of the queue's Go
    bool queueMadeSomething_ = false;
    std::shared_ptr<Run> run_; // the latest job
    std::vector<std::shared_ptr<SerialQueue>> queues_;
    bool lastJobSucceeded_ = false;
    QStringList lastJobFailures_;
};

} // namespace kanvo
