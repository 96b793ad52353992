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

// Room for the outputs a pass keeps: a block of memory, or two unnamed scratch files of
// half its size each. Two files, because writes to one file take turns (the file system
// locks it for each), while a thread per file writes both at once.
class StoreSpace {
public:
    explicit StoreSpace(std::int64_t bytes);
    // Throws GenError naming the free space needed when the disk cannot hold it. `bytes` is even.
    StoreSpace(const ScratchFolder& folder, std::int64_t bytes);
    ~StoreSpace();
    StoreSpace(const StoreSpace&) = delete;
    StoreSpace& operator=(const StoreSpace&) = delete;

    // Bytes at `at` of file `file` (0 or 1).
    void write(int file, std::int64_t at, const void* from, std::size_t bytes);
    void read(int file, std::int64_t at, void* into, std::size_t bytes) const;
    // The memory of a space in memory; null for files.
    float* memory() const { return memory_.get(); }

private:
    std::unique_ptr<float[]> memory_;
    int fds_[2] = {-1, -1};
};

// An h x w x c float tensor kept whole in part of a StoreSpace, read and written a band of
// rows at a time. In memory the rows are copied in pieces over the pool's threads; in files
// the left half of every row goes to the first file and the right half to the second, each
// file by a thread of its own.
class RowStore {
public:
    // At byte `at` of `space`.
    RowStore(StoreSpace& space, std::int64_t at, int h, int w, int c, ThreadPool& pool)
        : space_(space), at_(at), h_(h), w_(w), c_(c), pool_(pool) {}

    int h() const { return h_; }
    int w() const { return w_; }
    int c() const { return c_; }
    bool inMemory() const { return space_.memory() != nullptr; }
    // The room it takes: in files each half of a row takes half an even width.
    static std::int64_t bytes(int h, int w, int c) { return std::int64_t{4} * h * (w + w % 2) * c; }

    // Rows [y0, y0 + rows.h) become rows (nothing to do for rows read from this store in
    // memory: they are the store's own).
    void write(int y0, const Tensor& rows);
    // Rows [y0, y1): in memory the store's own rows (writing them changes the store), from a
    // file a copy in a tensor of `cache`.
    Tensor read(TensorCache& cache, int y0, int y1) const;
    // Copies rows [y0, y1) into `into` from its row `at` on.
    void readInto(Tensor& into, int at, int y0, int y1) const;

private:
    // Calls fn(row offset in bytes, first row, bytes) for pieces of rows [y0, y1) in parallel
    // (copies in memory, which cannot fail).
    template <typename Fn> void inPieces(int y0, int y1, Fn fn) const;
    // Calls fn(file, offset in the file, row, offset in the row, bytes) for each half of each
    // row of [y0, y1), a thread per file.
    template <typename Fn> void inHalves(int y0, int y1, Fn fn) const;
    // A row's bytes in memory (its floats).
    std::int64_t rowBytes() const { return std::int64_t{4} * w_ * c_; }

    StoreSpace& space_;
    std::int64_t at_;
    int h_, w_, c_;
    ThreadPool& pool_;
};

} // namespace kanvo::gen
