// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "NotificationCenter.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

namespace kanvo {

// Runs the style tool `gen` once for one picture, one model and one output path.
//
// Every piece of console text the tool writes (standard output and standard error share
// one pipe) is posted as "quorvel" with the text as payload, synchronously on the calling
// thread; the call blocks until the pipe reaches end of file. Any number of instances may
// exist; they all act on one process-wide record of the latest tool process and one
// process-wide "running" flag, and a process-wide lock lets only one run go at a time.
//
// Stop ("stop" notification or stop()) sends SIGINT and then SIGTERM to the latest
// tool process through a pidfd, so a recycled process id is never signalled. A stopped run
// ends once the tool itself has exited, even when a process it started still holds the
// pipe; an unstopped run lasts until every holder of the pipe has closed it. Every tool
// process is reaped.
class StyleToolRunner {
public:
    StyleToolRunner();
    ~StyleToolRunner();
    StyleToolRunner(const StyleToolRunner&) = delete;
    StyleToolRunner& operator=(const StyleToolRunner&) = delete;

    // Returns true unless a stop arrived during or after the run, or the tool could not be
    // launched (then lastErrorLine() says why). `pbar` is accepted and not used: progress
    // travels in the "quorvel" notifications. Never call it on the main thread.
    // `cancelled`, when given, is the caller's stop flag: raised before the launch, the tool
    // is not started at all and the run returns false.
    bool run(const QString& input, const QString& model, const QString& output, QObject* pbar = nullptr,
             const std::atomic<bool>* cancelled = nullptr);
    void stop();
    // How the tool of the latest run ended: its exit status (0: it made its output),
    // or -1 when it was killed by a signal, could not be launched, or had not exited shortly
    // after closing its output.
    int exitStatus() const { return exitStatus_; }
    // The output is a scratch file read back at once (a movie frame): the tool is asked to
    // write it stored, a larger file that is quicker to write and to read. Off by default.
    void setScratchOutput(bool scratch) { scratchOutput_ = scratch; }

    // The tool's command line after the program name. It never holds the pass phrase: a
    // command line is readable by every local user, so the phrase travels in the tool's
    // environment instead (see environmentFor).
    static QStringList argumentsFor(const QString& input, const QString& model, const QString& output);
    // The variables the tool gets on top of ours: NSUnbufferedIO=YES, this process as the
    // tool's parent (the tool ends when it ends), and the pass phrase exactly when the
    // model's extension is "npz" (case-sensitive), and the request for a stored PNG when the
    // output is a scratch file. Each entry is "NAME=value".
    static QStringList environmentFor(const QString& model, bool scratchOutput = false);
    static constexpr const char* storedPngVariable = "KANVO_GEN_PNG_STORED";
    // The tool's whole environment: ours, with environmentFor's variables added or replacing
    // ours; a pass phrase in our own environment is never handed on. Each entry "NAME=value".
    static std::vector<QByteArray> toolEnvironment(const QString& model, bool scratchOutput = false);
    static constexpr const char* passPhraseVariable = "KANVO_GEN_PASSPHRASE";
    static constexpr const char* parentVariable = "KANVO_GEN_PARENT";
    // The pass phrase for encrypted models: the setting SettingsKeys::modelPassPhrase, else
    // the default.
    static QString passPhrase();
    static constexpr const char* defaultPassPhrase = "MoonlightOverQuietHarbor";
    // The last line beginning "error: " seen in the latest run's output, or the reason the
    // tool could not be launched; empty when there was none.
    static QString lastErrorLine();

private:
    NotificationCenter::Token stopToken_;
    bool scratchOutput_ = false;
    int exitStatus_ = -1;
};

} // namespace kanvo
