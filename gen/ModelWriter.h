// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kanvo::gen {

struct WeightArray {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// One member of an archive: its name (e.g. "conv1.weight.npy") and its bytes.
struct ArchiveMember {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Writes a zip archive with every member stored (not compressed), all encrypted with
// zip AES-256 when `passphrase` is given. Throws GenError.
void writeArchive(const std::string& path, const std::vector<ArchiveMember>& members,
                  const std::optional<std::string>& passphrase);

// The members of a model archive: one float32 .npy per array of `arrays` (names without
// ".npy") plus meta.json.
std::vector<ArchiveMember> modelMembers(const std::map<std::string, WeightArray>& arrays,
                                        const std::string& metaJson);

// The meta.json of a model in the one format this tool runs, for `style`.
std::string modelMeta(const std::string& style);

// Random weights in the full layout, scaled so that a picture comes out clearly
// coloured and structured (not flat grey). Same seed, same weights.
std::map<std::string, WeightArray> randomWeights(std::uint64_t seed);

// randomWeights(seed) written to `path` with the given style name.
void writeRandomModel(const std::string& path, std::uint64_t seed, const std::string& style,
                      const std::optional<std::string>& passphrase);

} // namespace kanvo::gen
