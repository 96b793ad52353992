// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where the banded pass keeps a layer's whole output between the layers: in memory, or in
// a file of the user's cache folder that has no name, so that it goes with the process
// however the process ends.

#include "Tensor.h"
#include "ThreadPool.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kanvo::gen {

// The folder for scratch files: "kanvo" in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), private (0700: this user's own folder of that name is closed to others; another
// user's is refused). Not the runtime folder: that one often lives in memory.
class ScratchFolder {
public:
    ScratchFolder(); // throws GenError when there is no such folder to be had
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    // Bytes free for this user.
    std::int64_t freeBytes() const;
    // A file of `bytes` bytes, reserved on disk, with no name; throws GenError naming the
    // free space needed when the disk cannot hold it.
    int newFile(std::int64_t bytes) const;

private:
    std::string path_;
    int fd_ = -1;
};

// Room for the outputs a pass keeps: a block of memory, or an unnamed scratch file mapped
// into memory. Mapped, the layers read their rows straight from the page cache and the
// residual sums are formed in place: reading and writing the file by copies cost the pass
// more time than its arithmetic (about 40 % of a 60-megapixel run).
class StoreSpace {
public:
    explicit StoreSpace(std::int64_t bytes);
    // Throws GenError naming the free space needed when the disk cannot hold it.
    StoreSpace(const ScratchFolder& folder, std::int64_t bytes);
    ~StoreSpace();
    StoreSpace(const StoreSpace&) = delete;
    StoreSpace& operator=(const StoreSpace&) = delete;

    float* memory() const { return memory_; }
    // Unmaps the pages of a scratch file that this process touched; they stay in the file
    // (and in the page cache) and come back on the next access. A pass calls it after each
    // band, so that its resident memory holds a band's rows, not the whole file.
    void release();

private:
    std::unique_ptr<float[]> owned_;
    float* memory_ = nullptr;
    std::size_t mapped_ = 0; // bytes of a mapped file
};

// An h x w x c float tensor kept whole in part of a StoreSpace, read and written a band of
// rows at a time; rows are copied in pieces over the pool's threads.
class RowStore {
public:
    // At byte `at` of `space`.
    RowStore(StoreSpace& space, std::int64_t at, int h, int w, int c, ThreadPool& pool)
        : space_(space), at_(at), h_(h), w_(w), c_(c), pool_(pool) {}

    int h() const { return h_; }
    int w() const { return w_; }
    int c() const { return c_; }
    // The room it takes.
    static std::int64_t bytes(int h, int w, int c) { return std::int64_t{4} * h * w * c; }

    // Rows [y0, y0 + rows.h) become rows (nothing to do for rows read from this store: they
    // are the store's own).
    void write(int y0, const Tensor& rows);
    // Rows [y0, y1): the store's own rows (writing them changes the store).
    Tensor read(int y0, int y1) const;

private:
    // A row's bytes.
    std::int64_t rowBytes() const { return std::int64_t{4} * w_ * c_; }

    StoreSpace& space_;
    std::int64_t at_;
    int h_, w_, c_;
    ThreadPool& pool_;
};

} // namespace kanvo::gen
