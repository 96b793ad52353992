// SPDX-License-Identifier: GPL-3.0-or-later
#include "RowStore.h"

#include "GenError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

std::string gigabytes(std::int64_t bytes) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1 << 30) << " GB";
    return s.str();
}

// Makes `path` a folder (0700) unless it exists.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw GenError("cannot make the folder " + path + " for scratch files: " + std::strerror(errno));
}

} // namespace

ScratchFolder::ScratchFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') throw GenError("no cache folder for scratch files: HOME is not set");
        base = std::string(home) + "/.cache";
    }
    makeFolder(base);
    path_ = base + "/kanvo";
    makeFolder(path_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw GenError("cannot open the scratch folder " + path_ + ": " + std::strerror(errno));
    // Another user's folder is refused; this user's own is closed to others.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd_, 0700) != 0)) {
        ::close(fd_);
        fd_ = -1;
        throw GenError("the scratch folder " + path_ +
                       " must belong to this user and be closed to others (0700)");
    }
}

ScratchFolder::~ScratchFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t ScratchFolder::freeBytes() const {
    struct statvfs fs {};
    if (::fstatvfs(fd_, &fs) != 0) return 0;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

int ScratchFolder::newFile(std::int64_t bytes) const {
    int fd = ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = path_ + "/.gen-scratch-" + std::to_string(::getpid()) + "-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) throw GenError("cannot make a scratch file in " + path_ + ": " + std::strerror(errno));
    const std::int64_t free = freeBytes();
    const int err = ::posix_fallocate(fd, 0, bytes);
    if (err != 0) {
        ::close(fd);
        if (err == ENOSPC || err == EFBIG)
            throw GenError("not enough free disk space for the scratch files in " + path_ + ": " +
                           gigabytes(bytes) + " more needed, " + gigabytes(free) + " free");
        throw GenError("cannot make a scratch file in " + path_ + ": " + std::strerror(err));
    }
    return fd;
}

RowStore::RowStore(int h, int w, int c)
    : h_(h), w_(w), c_(c), memory_(newFloats(static_cast<std::size_t>(h) * w * c)) {}

RowStore::RowStore(const ScratchFolder& folder, int h, int w, int c)
    : h_(h), w_(w), c_(c), fd_(folder.newFile(bytes(h, w, c))) {}

RowStore::~RowStore() {
    if (fd_ >= 0) ::close(fd_);
}

void RowStore::write(int y0, const Tensor& rows) {
    const std::size_t n = static_cast<std::size_t>(rows.h) * rowFloats();
    if (memory_) {
        std::memcpy(memory_.get() + y0 * rowFloats(), rows.data.get(), n * sizeof(float));
        return;
    }
    const char* p = reinterpret_cast<const char*>(rows.data.get());
    std::size_t left = n * sizeof(float);
    off_t at = static_cast<off_t>(y0 * rowFloats() * sizeof(float));
    while (left > 0) {
        const ssize_t done = ::pwrite(fd_, p, left, at);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) throw GenError(std::string("cannot write a scratch file: ") + std::strerror(errno));
        p += done;
        at += done;
        left -= static_cast<std::size_t>(done);
    }
}

Tensor RowStore::read(TensorCache& cache, int y0, int y1) const {
    Tensor t = cache.take(y1 - y0, w_, c_);
    const std::size_t n = static_cast<std::size_t>(y1 - y0) * rowFloats();
    if (memory_) {
        std::memcpy(t.data.get(), memory_.get() + y0 * rowFloats(), n * sizeof(float));
        return t;
    }
    char* p = reinterpret_cast<char*>(t.data.get());
    std::size_t left = n * sizeof(float);
    off_t at = static_cast<off_t>(y0 * rowFloats() * sizeof(float));
    while (left > 0) {
        const ssize_t done = ::pread(fd_, p, left, at);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0)
            throw GenError(std::string("cannot read a scratch file: ") +
                           (done == 0 ? "it ended early" : std::strerror(errno)));
        p += done;
        at += done;
        left -= static_cast<std::size_t>(done);
    }
    return t;
}

} // namespace kanvo::gen
