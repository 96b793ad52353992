// SPDX-License-Identifier: GPL-3.0-or-later
#include "RowStore.h"

#include "GenError.h"
#include "MemoryBudget.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

// Makes `path` a folder (0700) unless it exists.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw GenError("cannot make the folder " + path + " for scratch files: " + std::strerror(errno));
}

} // namespace

// Takes $XDG_CACHE_HOME only when it is an absolute path, else $HOME/.cache, and makes each level
// in turn, since mkdir makes no parents.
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
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; the folder
    // is then checked and used through this descriptor (fstat, fchmod, openat), so every step acts
    // on the same folder.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw GenError("cannot open the scratch folder " + path_ + ": " + std::strerror(errno));
    // Another user's folder is refused; this user's own is closed to others.
    struct stat st {};
    // Refused when fstat fails, when the owner is not the effective user, or when group or other
    // bits are set and fchmod cannot clear them; the descriptor is closed here because a throwing
    // constructor never runs the destructor.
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
    // Reports 0 when the file system cannot be queried; otherwise the blocks free to unprivileged
    // users times the fragment size.
    if (::fstatvfs(fd_, &fs) != 0) return 0;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

int ScratchFolder::newFile(std::int64_t bytes) const {
    // O_TMPFILE makes a file with no name in the folder; these three errors mean the file system
    // or kernel lacks it, and any other error is reported as is.
    int fd = ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = path_ + "/.gen-scratch-" + std::to_string(::getpid()) + "-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) throw GenError("cannot make a scratch file in " + path_ + ": " + std::strerror(errno));
    // Measured before the reservation, so the message tells the space free before this file took
    // any.
    const std::int64_t free = freeBytes();
    // posix_fallocate returns its error number instead of setting errno.
    const int err = ::posix_fallocate(fd, 0, bytes);
    if (err != 0) {
        ::close(fd);
        if (err == ENOSPC || err == EFBIG)
            throw GenError("not enough free disk space for the scratch files in " + path_ + ": " +
                           sizeText(bytes) + " more needed, " + sizeText(free) + " free");
        throw GenError("cannot make a scratch file in " + path_ + ": " + std::strerror(err));
    }
    return fd;
}

StoreSpace::StoreSpace(std::int64_t bytes)
    : owned_(newFloats(static_cast<std::size_t>(bytes + 3) / 4)), memory_(owned_.get()) {}

StoreSpace::StoreSpace(const ScratchFolder& folder, std::int64_t bytes) {
    // Reserved on disk first: writes through the mapping never need a block the disk may not
    // have (which would end the process with SIGBUS).
    const int fd = folder.newFile(bytes);
    void* p = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd); // the mapping keeps the file
    if (p == MAP_FAILED)
        throw GenError("cannot map a scratch file in " + folder.path() + ": " + std::strerror(err));
    memory_ = static_cast<float*>(p);
    mapped_ = static_cast<std::size_t>(bytes);
}

StoreSpace::~StoreSpace() {
    if (mapped_ > 0) ::munmap(memory_, mapped_);
}

void StoreSpace::release() {
    if (mapped_ > 0) ::madvise(memory_, mapped_, MADV_DONTNEED);
}

void RowStore::write(int y0, const Tensor& rows) {
    const char* base = reinterpret_cast<const char*>(rows.data.get());
    char* memory = reinterpret_cast<char*>(space_.memory());
    const std::int64_t rowBytes = this->rowBytes();
    // Rows got from read at this very place already are the store's bytes.
    if (base == memory + at_ + y0 * rowBytes) return;
    // Pieces of about 1 MB, a whole number of rows, over the pool's threads.
    const int perPiece = static_cast<int>(std::max<std::int64_t>(1, (std::int64_t{1} << 20) / rowBytes));
    pool_.parallelFor(ceilDiv(rows.h, perPiece), [&](std::int64_t i, int) {
        const int r0 = static_cast<int>(i) * perPiece, r1 = std::min(rows.h, r0 + perPiece);
        std::memcpy(memory + at_ + (y0 + r0) * rowBytes, base + r0 * rowBytes,
                    static_cast<std::size_t>((r1 - r0) * rowBytes));
    });
}

Tensor RowStore::read(int y0, int y1) const {
    Tensor rows;
    rows.h = y1 - y0;
    rows.w = w_;
    rows.c = c_;
    // Not owned: the store outlives every band of it.
    rows.data = std::shared_ptr<float[]>(std::shared_ptr<float[]>(),
                                         space_.memory() + (at_ / 4 + std::int64_t{y0} * w_ * c_));
    return rows;
}

} // namespace kanvo::gen
