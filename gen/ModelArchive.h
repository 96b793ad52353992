// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kanvo::gen {

// The one model format this tool runs.
inline constexpr std::string_view kModelFormat = "fst-johnson-v1";

// One weight array of the network: its name in the archive (without ".npy") and shape.
struct ArraySpec {
    std::string name;
    std::vector<std::int64_t> shape;
};

// Every weight array of the network, in the order numpy writes them.
const std::vector<ArraySpec>& modelLayout();

// A float32 array read in place from the bytes of an archive (which need not be aligned).
class FloatView {
public:
    FloatView() = default;
    FloatView(const std::uint8_t* bytes, std::size_t count) : bytes_(bytes), count_(count) {}

    std::size_t size() const { return count_; }
    float operator[](std::size_t i) const {
        float f;
        std::memcpy(&f, bytes_ + i * sizeof(float), sizeof(float));
        return f;
    }
    std::vector<float> toVector() const {
        std::vector<float> v(count_);
        if (count_) std::memcpy(v.data(), bytes_, count_ * sizeof(float));
        return v;
    }

private:
    const std::uint8_t* bytes_ = nullptr;
    std::size_t count_ = 0;
};

// The weights of one style, read from a NumPy .npz archive (also named .model).
// Every array's name and shape has been checked against modelLayout().
class StyleModel {
public:
    // Reads the archive at `path`. Members encrypted with zip AES are decrypted with
    // `passphrase`; plain members are read as they are. Throws GenError.
    static StyleModel open(const std::string& path, const std::optional<std::string>& passphrase);
    // The same from an archive held in memory (used by the fuzzer and tests).
    static StyleModel fromMemory(std::span<const std::uint8_t> archive,
                                 const std::optional<std::string>& passphrase);

    // Valid as long as the model is.
    FloatView weights(const std::string& name) const;
    const std::string& style() const { return style_; }

private:
    // What the arrays point into: the mapped archive, or the members libzip read.
    std::shared_ptr<const void> storage_;
    std::map<std::string, FloatView, std::less<>> arrays_;
    std::string style_;

    friend class ArchiveReader;
};

} // namespace kanvo::gen
