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
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

// The temporary file the signal handler removes; the string it points to outlives the
// registration.
std::atomic<const char*> pendingTemp{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void onStopSignal(int signo) {
    if (const char* path = pendingTemp.load()) unlink(path);
    static const char message[] = "error: stopped\n";
    [[maybe_unused]] auto n = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(128 + signo);
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

OutputFile::OutputFile(const std::string& outputPath) : outputPath_(outputPath) {
    std::filesystem::path folder = std::filesystem::path(outputPath).parent_path();
    if (folder.empty()) folder = ".";
    const std::string pattern = (folder / ".gen-XXXXXX.tmp").string();
    tempName_.assign(pattern.begin(), pattern.end());
    tempName_.push_back('\0');
    // mkostemps fills in the name in place: the handler sees the final name as soon as the
    // file can exist, so a signal at any moment leaves no file behind.
    pendingTemp.store(tempName_.data());
    const int fd = mkostemps(tempName_.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        pendingTemp.store(nullptr);
        throw GenError("cannot write into the output folder " + folder.string() + ": " +
                       std::strerror(errno));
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

void OutputFile::commit() {
    if (close(fd_) != 0) {
        fd_ = -1;
        throw GenError("cannot write the output " + outputPath_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    if (std::rename(tempName_.data(), outputPath_.c_str()) != 0)
        throw GenError("cannot write the output " + outputPath_ + ": " + std::strerror(errno));
    committed_ = true;
    pendingTemp.store(nullptr);
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that went away must not kill the tool before it cleans up.
    signal(SIGPIPE, SIG_IGN);
}

} // namespace kanvo::gen
