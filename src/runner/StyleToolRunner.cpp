// SPDX-License-Identifier: GPL-3.0-or-later
#include "StyleToolRunner.h"

#include "Bundle.h"
#include "Dispatch.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "UniqueFd.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kanvo {

// One launched tool process. The pidfd names exactly this process for its whole life, so
// signals sent through it can never reach a later process that got the same id.
struct StyleToolRunner::Process {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd wake;       // eventfd: a stop wakes the read loop through it
    bool reaped = false; // touched only by the thread that currently owns the reaping
    int exitStatus = -1; // once reaped: the exit status, or -1 after a signal or when unknown
};

namespace {
using ToolProcess = StyleToolRunner::Process;

constexpr int kPostEofWaitMs = 2000; // how long a tool that closed its output may take to exit
constexpr qsizetype kMaxRememberedLine = 4096;

QString errnoText(int err) {
    return QString::fromStdString(std::error_code(err, std::generic_category()).message());
}

bool hasExited(const ToolProcess& p) {
    pollfd pfd{p.pidfd.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

void sendSignal(const ToolProcess& p, int sig) {
    ::syscall(SYS_pidfd_send_signal, p.pidfd.get(), sig, nullptr, 0);
}

// Reaps the process when it has exited (or waits for that when `block`). Returns whether
// it is reaped.
bool reap(ToolProcess& p, bool block) {
    while (!p.reaped) {
        siginfo_t info{};
        const int r =
            ::waitid(P_PIDFD, static_cast<id_t>(p.pidfd.get()), &info, WEXITED | (block ? 0 : WNOHANG));
        if (r < 0) {
            if (errno == EINTR) continue;
            p.reaped = true; // ECHILD: someone else reaped it; nothing left to wait for
            break;
        }
        if (info.si_pid == 0) return false; // WNOHANG and still running
        p.reaped = true;
        p.exitStatus = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    return true;
}

// Reaps a tool that closed its output but has not exited yet: a short bounded wait, then
// a background thread takes over so the caller is not held by a lingering tool. Returns
// whether the tool was reaped here (its exit status is then known).
bool reapAfterRun(const std::shared_ptr<ToolProcess>& p) {
    if (reap(*p, false)) return true;
    pollfd pfd{p->pidfd.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, kPostEofWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && reap(*p, false)) return true;
    std::thread([p] {
        setCurrentThreadName(QStringLiteral("gen reaper"));
        reap(*p, true);
    }).detach();
    return false;
}

// Remembers the last line beginning "error: " across chunk boundaries.
class ErrorLineScanner {
public:
    QString last;

    void feed(const char* data, qsizetype n) {
        for (qsizetype i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                finishLine();
            } else if (line_.size() < kMaxRememberedLine) {
                line_.append(data[i]);
            }
        }
    }
    void finishLine() {
        if (line_.startsWith("error: ")) last = QString::fromUtf8(line_).trimmed();
        line_.clear();
    }

private:
    QByteArray line_;
};

bool isNpz(const QString& model) {
    const QString name = model.section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && QStringView(name).mid(dot + 1) == QLatin1String("npz");
}

std::vector<char*> pointersTo(std::vector<QByteArray>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (QByteArray& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Moves a descriptor above the standard ones so that dup2 onto 1 and 2 always copies it.
int aboveStdio(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

struct Launch {
    std::shared_ptr<ToolProcess> process;
    int error = 0;
};

// Starts the tool with `writeFd` as its standard output and error; standard input is
// inherited, signal mask and the stop signals' dispositions are reset to the defaults.
Launch launch(const QByteArray& program, std::vector<QByteArray>& argv, std::vector<QByteArray>& env,
              int writeFd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args = pointersTo(argv);
    std::vector<char*> envp = pointersTo(env);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.constData(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return {nullptr, err};

    auto p = std::make_shared<ToolProcess>();
    p->pid = pid;
    p->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!p->pidfd) {
        // Without a pidfd the process could not be stopped safely later. It is still our
        // unreaped child, so its id cannot have been reused yet.
        const int openErr = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {nullptr, openErr};
    }
    p->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return {std::move(p), 0};
}

// Reads the pipe and hands every chunk to `sink` (or posts it as "quorvel" without one)
// until end of file. After a stop the loop also ends once the tool itself has exited, so a
// process it left holding the pipe cannot keep a stopped run open.
void readLoop(int readFd, ToolProcess& p, const std::atomic<bool>& running, ErrorLineScanner& errors,
              const StyleToolRunner::OutputSink& sink) {
    std::vector<char> buffer(64 * 1024);
    auto readChunk = [&]() -> qsizetype {
        for (;;) {
            const ssize_t n = ::read(readFd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                errors.feed(buffer.data(), n);
                const QString text = QString::fromUtf8(buffer.data(), n);
                if (sink)
                    sink(text);
                else
                    NotificationCenter::defaultCenter().post(Notifications::toolText, text);
            }
            return n < 0 ? (errno == EAGAIN ? -1 : 0) : n; // -1: nothing now, 0: end
        }
    };

    bool toolExited = false;
    for (;;) {
        if (toolExited && !running.load()) {
            while (readChunk() > 0) {
            }
            return;
        }
        pollfd fds[3] = {
            {readFd, POLLIN, 0}, {toolExited ? -1 : p.pidfd.get(), POLLIN, 0}, {p.wake.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) {
            eventfd_t ignored;
            eventfd_read(p.wake.get(), &ignored);
        }
        if (fds[1].revents) {
            toolExited = true;
            reap(p, false);
        }
        if (fds[0].revents) {
            if (readChunk() == 0) return;
        }
    }
}

} // namespace

StyleToolRunner::StyleToolRunner() = default;

StyleToolRunner::~StyleToolRunner() = default;

QStringList StyleToolRunner::argumentsFor(const ToolRun& run) {
    QStringList args;
    args << QStringLiteral("--gpu") << QStringLiteral("gpu0") << QStringLiteral("--out") << run.model
         << QStringLiteral("--model") << run.output << run.input;
    return args;
}

std::vector<QByteArray> StyleToolRunner::toolEnvironment(const ToolRun& run) {
    std::vector<QByteArray> added;
    for (const QString& entry : environmentFor(run))
        added.push_back(entry.toLocal8Bit());
    const QByteArray phraseKey = QByteArray(passPhraseVariable) + '=';
    std::vector<QByteArray> env;
    for (char** e = environ; e && *e; ++e) {
        QByteArray entry(*e);
        const qsizetype eq = entry.indexOf('=');
        const QByteArray key = entry.left(eq + 1);
        // A phrase inherited from our own environment is never handed on for other models.
        bool replaced = key == phraseKey;
        for (const QByteArray& a : added)
            replaced = replaced || a.startsWith(key);
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

QStringList StyleToolRunner::environmentFor(const ToolRun& run) {
    QStringList env{QStringLiteral("NSUnbufferedIO=YES"),
                    QString::fromLatin1(parentVariable) + QLatin1Char('=') + QString::number(::getpid())};
    if (isNpz(run.model))
        env << QString::fromLatin1(passPhraseVariable) + QLatin1Char('=') + run.options.passPhrase;
    if (run.options.scratchOutput) env << QString::fromLatin1(storedPngVariable) + QStringLiteral("=1");
    if (run.options.exact) env << QString::fromLatin1(exactVariable) + QStringLiteral("=1");
    return env;
}

QString StyleToolRunner::lastErrorLine() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

bool StyleToolRunner::fail(const QString& reason) {
    const QString line = QStringLiteral("error: cannot launch gen: ") + reason;
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
    {
        std::lock_guard lock(errorMutex_);
        lastError_ = line;
    }
    running_ = false;
    return false;
}

bool StyleToolRunner::run(const ToolRun& toolRun, const CancelFlag* cancel) {
    {
        std::lock_guard lock(errorMutex_);
        lastError_.clear();
    }
    exitStatus_ = -1;
    // The caller's stop request reaches this run's tool for as long as the run lasts.
    CancelFlag::Hook hook;
    if (cancel) hook = cancel->hook([this] { stop(); });

    const QByteArray program = QFile::encodeName(Bundle::auxiliaryExecutable(QStringLiteral("gen")));
    std::vector<QByteArray> argv{program};
    for (const QString& a : argumentsFor(toolRun))
        argv.push_back(QFile::encodeName(a));
    std::vector<QByteArray> env = toolEnvironment(toolRun);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return fail(errnoText(errno));
    UniqueFd readEnd(aboveStdio(fds[0]));
    UniqueFd writeEnd(aboveStdio(fds[1]));
    if (!readEnd || !writeEnd) return fail(errnoText(errno));
    // Only our end is non-blocking; the tool's end keeps blocking writes.
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    std::shared_ptr<ToolProcess> process;
    {
        // Launching under the lock that a stop takes means a stop either sees the new
        // process or happens before it and is overridden by this run, never in between.
        std::lock_guard lock(mutex_);
        // A stop request raised before this point must not be overridden by a launch that
        // follows it.
        if (cancel && cancel->isCancelled()) {
            running_ = false;
            return false;
        }
        running_ = true;
        Launch l = launch(program, argv, env, writeEnd.get());
        if (!l.process) {
            running_ = false;
            return fail(QString::fromLocal8Bit(program) + QStringLiteral(": ") + errnoText(l.error));
        }
        process = l.process;
        process_ = process;
    }
    writeEnd.reset(); // from now on only the tool (and what it starts) holds the write end

    ErrorLineScanner errors;
    readLoop(readEnd.get(), *process, running_, errors, outputSink_);
    errors.finishLine();
    readEnd.reset();
    {
        std::lock_guard lock(errorMutex_);
        lastError_ = errors.last;
    }
    if (reapAfterRun(process)) exitStatus_ = process->exitStatus;
    return running_.load();
}

void StyleToolRunner::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (!process_) return; // no tool was launched
    if (!hasExited(*process_)) {
        sendSignal(*process_, SIGINT);
        sendSignal(*process_, SIGTERM);
    }
    if (process_->wake) eventfd_write(process_->wake.get(), 1);
}

} // namespace kanvo
