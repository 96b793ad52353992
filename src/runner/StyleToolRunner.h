// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CancelFlag.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kanvo {

// How the style tool is to run, beyond its files: decided once for a run by the workflow
// layer (from the stored settings or the command line) and handed down.
struct ToolOptions {
    static constexpr const char* defaultPassPhrase = "MoonlightOverQuietHarbor";
    // The pass phrase of encrypted .npz models.
    QString passPhrase = QString::fromLatin1(defaultPassPhrase);
    // The output is a scratch file read back at once (a movie frame): the tool is asked to
    // write it stored, a larger file that is quicker to write and to read.
    bool scratchOutput = false;
    // Every product of the network in float (the exact path, within 2 grey levels of the
    // reference), instead of bfloat16 on processors that have it (faster, within the
    // tool's fidelity bound).
    bool exact = false;
};

// One run of the style tool: a picture in, a model, a picture out, and the run's options.
struct ToolRun {
    QString input;
    QString model;
    QString output;
    ToolOptions options = {};
};

// Launches the style tool `gen` for one ToolRun at a time and owns what it launched: the
// tool process, its exit status and its last error line belong to this object alone.
//
// Every piece of console text the tool writes (standard output and standard error share
// one pipe) goes to the runner's output sink, or without one is posted as "quorvel" with
// the text as payload (the job's progress), synchronously on the calling thread; run()
// blocks until the pipe reaches end of file.
//
// stop(), or raising the CancelFlag handed to run(), sends SIGINT and then SIGTERM to this
// object's latest tool process through a pidfd, so a recycled process id is never
// signalled. A stopped run ends once the tool itself has exited, even when a process it
// started still holds the pipe; an unstopped run lasts until every holder of the pipe has
// closed it. Every tool process is reaped.
class StyleToolRunner {
public:
    StyleToolRunner();
    ~StyleToolRunner();
    StyleToolRunner(const StyleToolRunner&) = delete;
    StyleToolRunner& operator=(const StyleToolRunner&) = delete;

    // Returns true unless a stop arrived during or after the run, or the tool could not be
    // launched (then lastErrorLine() says why). Never call it on the main thread. `cancel`,
    // when given, is the caller's stop request: raised before the launch, the tool is not
    // started at all and the run returns false; raised during the run, it stops the tool.
    bool run(const ToolRun& run, const CancelFlag* cancel = nullptr);
    void stop();
    // Where the tool's console text goes instead of the "quorvel" notification (a run whose
    // output is no job's progress, such as a preview). Set before run().
    using OutputSink = std::function<void(const QString& text)>;
    void setOutputSink(OutputSink sink) { outputSink_ = std::move(sink); }
    // How the tool of the latest run ended: its exit status (0: it made its output), or -1
    // when it was killed by a signal, could not be launched, or had not exited shortly after
    // closing its output.
    int exitStatus() const { return exitStatus_; }
    // The last line beginning "error: " seen in the latest run's output, or the reason the
    // tool could not be launched; empty when there was none.
    QString lastErrorLine() const;

    // The tool's command line after the program name. It never holds the pass phrase: a
    // command line is readable by every local user, so the phrase travels in the tool's
    // environment instead (see environmentFor).
    static QStringList argumentsFor(const ToolRun& run);
    // The variables the tool gets on top of ours: NSUnbufferedIO=YES, this process as the
    // tool's parent (the tool ends when it ends), the pass phrase exactly when the model's
    // extension is "npz" (case-sensitive), and the request for a stored PNG when the output
    // is a scratch file. Each entry is "NAME=value".
    static QStringList environmentFor(const ToolRun& run);
    static constexpr const char* storedPngVariable = "KANVO_GEN_PNG_STORED";
    static constexpr const char* exactVariable = "KANVO_GEN_FP32";
    // The tool's whole environment: ours, with environmentFor's variables added or replacing
    // ours; a pass phrase in our own environment is never handed on. Each entry "NAME=value".
    static std::vector<QByteArray> toolEnvironment(const ToolRun& run);
    static constexpr const char* passPhraseVariable = "KANVO_GEN_PASSPHRASE";
    static constexpr const char* parentVariable = "KANVO_GEN_PARENT";

    struct Process; // one launched tool process (StyleToolRunner.cpp)

private:
    bool fail(const QString& reason);

    std::mutex mutex_; // guards process_, and orders a launch against a stop
    std::shared_ptr<Process> process_;
    std::atomic<bool> running_{false};
    mutable std::mutex errorMutex_;
    QString lastError_;
    int exitStatus_ = -1;
    OutputSink outputSink_;
};

} // namespace kanvo
