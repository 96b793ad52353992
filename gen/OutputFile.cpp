// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutputFile.h"

#include "GenError.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

// The temporary file the signal handler removes; the string it points to outlives the
// registration.
std::atomic<const char*> pendingTemp{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void onStopSignal(int signo) {
    if (const char* path = pendingTemp.exchange(nullptr)) unlink(path);
    static const char message[] = "error: stopped\n";
    [[maybe_unused]] auto n = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(128 + signo);
}

// Installed with SA_RESETHAND: the signal raised again takes its default course.
extern "C" void onCrashSignal(int signo) {
    if (const char* path = pendingTemp.exchange(nullptr)) unlink(path);
    raise(signo);
}

constexpr int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM,
                                SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// The folder that takes the output's temporary file: the output path's own.
std::filesystem::path outputFolder(const std::string& outputPath) {
    std::filesystem::path folder = std::filesystem::path(outputPath).parent_path();
    if (folder.empty()) folder = ".";
    return folder;
}

GenError folderError(const std::filesystem::path& folder, int error) {
    return GenError("cannot write into the output folder " + folder.string() + ": " + std::strerror(error));
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

OutputFile::OutputFile(const std::string& outputPath) : outputPath_(outputPath) {
    const std::filesystem::path folder = outputFolder(outputPath);
    // The process id in the name lets a later run tell the file of a process that was
    // killed outright (SIGKILL leaves no handler a chance) from one still being written.
    const std::string pattern = (folder / (".gen-" + std::to_string(getpid()) + "-XXXXXX.tmp")).string();
    tempName_.assign(pattern.begin(), pattern.end());
    tempName_.push_back('\0');
    // mkostemps fills in the name in place: the handler sees the final name as soon as the
    // file can exist, so a signal at any moment leaves no file behind.
    pendingTemp.store(tempName_.data());
    const int fd = mkostemps(tempName_.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        pendingTemp.store(nullptr);
        throw folderError(folder, error);
    }
    fd_ = fd;
    fchmod(fd_, 0666 & ~currentUmask());
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) {
        pendingTemp.store(nullptr);
        unlink(tempName_.data());
    }
}

void OutputFile::commit(bool scratch) {
    if (close(fd_) != 0) {
        fd_ = -1;
        throw GenError("cannot write the output " + outputPath_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    // Renamed over an existing file, a new file's data is written out to the disk first on
    // ext4 (its guard for programs that replace files without syncing them): 6-10 ms for a
    // 1920x1080 picture, each frame of a movie, for a file that never needs the disk. An
    // exchange of the two names replaces the file as atomically without it; the temporary
    // name then holds the old file (removed by the stop handlers too, should one come
    // first). Without an old file, or on a file system that cannot exchange names: rename.
    if (scratch &&
        renameat2(AT_FDCWD, tempName_.data(), AT_FDCWD, outputPath_.c_str(), RENAME_EXCHANGE) == 0) {
        unlink(tempName_.data());
        committed_ = true;
        pendingTemp.store(nullptr);
        return;
    }
    if (std::rename(tempName_.data(), outputPath_.c_str()) != 0)
        throw GenError("cannot write the output " + outputPath_ + ": " + std::strerror(errno));
    committed_ = true;
    pendingTemp.store(nullptr);
}

void installStopHandlers() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // While one handler runs, the others wait: the file is removed once, then the process ends.
    for (int signo : kStopSignals)
        sigaddset(&action.sa_mask, signo);
    action.sa_handler = onStopSignal;
    for (int signo : kStopSignals)
        sigaction(signo, &action, nullptr);
    action.sa_handler = onCrashSignal;
    action.sa_flags = SA_RESETHAND;
    for (int signo : kCrashSignals)
        sigaction(signo, &action, nullptr);
    // A reader that went away must not kill the tool before it cleans up, and a file size
    // limit must show up as a failed write, not as a silent end.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // A launcher may have blocked some of them; they must reach the handlers.
    sigset_t all;
    sigemptyset(&all);
    for (int signo : kStopSignals)
        sigaddset(&all, signo);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

bool followParent() {
    const pid_t parent = getppid();
    pid_t launcher = parent;
    if (const char* named = std::getenv(kParentVariable)) {
        char* end = nullptr;
        const long pid = std::strtol(named, &end, 10);
        if (end != named && *end == '\0' && pid > 1) launcher = static_cast<pid_t>(pid);
        unsetenv(kParentVariable);
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the request above took effect: then no signal comes.
    if (getppid() != parent) return false;
    // Started through a wrapper (a script between the launcher and this process): the
    // launcher it names must still be there.
    return launcher == parent || kill(launcher, 0) == 0 || errno == EPERM;
}

void checkOutputFolder(const std::string& outputPath) {
    const std::filesystem::path folder = outputFolder(outputPath);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) throw folderError(folder, errno);
    if (!S_ISDIR(st.st_mode)) throw folderError(folder, ENOTDIR);
    if (access(folder.c_str(), W_OK | X_OK) != 0) throw folderError(folder, errno);
}

} // namespace kanvo::gen
