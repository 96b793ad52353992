// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kanvo::gen {

// One array of a NumPy .npy file. Only the two element types the style models use are
// accepted: little-endian float32 ('<f4') and bytes ('|u1'); C order only.
struct NpyArray {
    enum class Type { Float32, UInt8 };
    Type type = Type::Float32;
    std::vector<std::int64_t> shape;
    std::vector<float> floats;       // Type::Float32
    std::vector<std::uint8_t> bytes; // Type::UInt8

    std::int64_t elementCount() const;
};

// Largest header an .npy file may declare; real headers are about a hundred bytes.
inline constexpr std::size_t kMaxNpyHeader = 64 * 1024;

// An array's type, shape and bytes inside the .npy file it was parsed from (not copied).
struct NpyView {
    NpyArray::Type type = NpyArray::Type::Float32;
    std::vector<std::int64_t> shape;
    std::span<const std::uint8_t> data;
};

// Checks a whole .npy file as parseNpy() does, without copying its data.
NpyView parseNpyView(std::span<const std::uint8_t> file, std::string_view name);

// Parses a whole .npy file. `name` only labels the error messages.
// Throws GenError for anything that is not a well-formed '<f4' or '|u1' C-order array
// whose data size matches its shape exactly.
NpyArray parseNpy(std::span<const std::uint8_t> file, std::string_view name);

// Serialises an array as an .npy v1.0 file (what numpy.save writes).
std::vector<std::uint8_t> writeNpy(const NpyArray& array);

} // namespace kanvo::gen
