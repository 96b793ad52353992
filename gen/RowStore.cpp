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
                           sizeText(bytes) + " more needed, " + sizeText(free) + " free");
        throw GenError("cannot make a scratch file in " + path_ + ": " + std::strerror(err));
    }
    return fd;
}

StoreSpace::StoreSpace(std::int64_t bytes) : memory_(newFloats(static_cast<std::size_t>(bytes + 3) / 4)) {}

StoreSpace::StoreSpace(const ScratchFolder& folder, std::int64_t bytes) {
    fds_[0] = folder.newFile(bytes / 2);
    try {
        fds_[1] = folder.newFile(bytes / 2);
    } catch (...) {
        ::close(fds_[0]);
        throw;
    }
}

StoreSpace::~StoreSpace() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void StoreSpace::write(int file, std::int64_t at, const void* from, std::size_t bytes) {
    const char* p = static_cast<const char*>(from);
    while (bytes > 0) {
        const ssize_t done = ::pwrite(fds_[file], p, bytes, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) throw GenError(std::string("cannot write a scratch file: ") + std::strerror(errno));
        p += done;
        at += done;
        bytes -= static_cast<std::size_t>(done);
    }
}

void StoreSpace::read(int file, std::int64_t at, void* into, std::size_t bytes) const {
    char* p = static_cast<char*>(into);
    while (bytes > 0) {
        const ssize_t done = ::pread(fds_[file], p, bytes, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0)
            throw GenError(std::string("cannot read a scratch file: ") +
                           (done == 0 ? "it ended early" : std::strerror(errno)));
        p += done;
        at += done;
        bytes -= static_cast<std::size_t>(done);
    }
}

template <typename Fn> void RowStore::inPieces(int y0, int y1, Fn fn) const {
    const std::int64_t rowBytes = this->rowBytes();
    // Pieces of about 1 MB, a whole number of rows.
    const int perPiece = static_cast<int>(std::max<std::int64_t>(1, (std::int64_t{1} << 20) / rowBytes));
    pool_.parallelFor(ceilDiv(y1 - y0, perPiece), [&](std::int64_t i, int) {
        const int r0 = y0 + static_cast<int>(i) * perPiece, r1 = std::min(y1, r0 + perPiece);
        fn(at_ + r0 * rowBytes, r0, static_cast<std::size_t>((r1 - r0) * rowBytes));
    });
}

template <typename Fn> void RowStore::inHalves(int y0, int y1, Fn fn) const {
    const std::int64_t pixelBytes = std::int64_t{4} * c_, half = (w_ + 1) / 2;
    std::exception_ptr errors[2];
    pool_.parallelFor(2, [&](std::int64_t file, int) {
        const std::int64_t from = file * half, pixels = file == 0 ? half : w_ - half;
        try {
            // Row y's half lies at the same place of either file: the store's half of the
            // space, then rows of half an even width.
            for (int y = y0; y < y1 && pixels > 0; ++y)
                fn(static_cast<int>(file), at_ / 2 + y * half * pixelBytes, y, from * pixelBytes,
                   static_cast<std::size_t>(pixels * pixelBytes));
        } catch (...) {
            errors[file] = std::current_exception();
        }
    });
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

void RowStore::write(int y0, const Tensor& rows) {
    const char* base = reinterpret_cast<const char*>(rows.data.get());
    const std::int64_t rowBytes = this->rowBytes();
    if (char* memory = reinterpret_cast<char*>(space_.memory())) {
        if (base == memory + at_ + y0 * rowBytes) return;
        inPieces(y0, y0 + rows.h, [&](std::int64_t at, int r0, std::size_t n) {
            std::memcpy(memory + at, base + (r0 - y0) * rowBytes, n);
        });
        return;
    }
    inHalves(y0, y0 + rows.h, [&](int file, std::int64_t at, int y, std::int64_t inRow, std::size_t n) {
        space_.write(file, at, base + (y - y0) * rowBytes + inRow, n);
    });
}

Tensor RowStore::read(TensorCache& cache, int y0, int y1) const {
    if (float* memory = space_.memory()) {
        Tensor rows;
        rows.h = y1 - y0;
        rows.w = w_;
        rows.c = c_;
        // Not owned: the store outlives every band of it.
        rows.data = std::shared_ptr<float[]>(std::shared_ptr<float[]>(),
                                             memory + (at_ / 4 + std::int64_t{y0} * w_ * c_));
        return rows;
    }
    Tensor t = cache.take(y1 - y0, w_, c_);
    readInto(t, 0, y0, y1);
    return t;
}

void RowStore::readInto(Tensor& into, int at, int y0, int y1) const {
    char* base = reinterpret_cast<char*>(into.pixel(at, 0));
    const std::int64_t rowBytes = this->rowBytes();
    if (const float* memory = space_.memory()) {
        std::memcpy(base, reinterpret_cast<const char*>(memory) + at_ + y0 * rowBytes, (y1 - y0) * rowBytes);
        return;
    }
    inHalves(y0, y1, [&](int file, std::int64_t offset, int y, std::int64_t inRow, std::size_t n) {
        space_.read(file, offset, base + (y - y0) * rowBytes + inRow, n);
    });
}

} // namespace kanvo::gen
