#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kanvo::gen {

// Writes a model archive: one stored .npy member per float32 array plus meta.json, all
// encrypted with zip AES-256 when `passphrase` is given. `arrays` maps names (without
// ".npy") to shape and data. Throws GenError.
struct WeightArray {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};
void writeModelArchive(const std::string& path, const std::map<std::string, WeightArray>& arrays,
                       const std::string& metaJson, const std::optional<std::string>& passphrase);

// The meta.json of a model in the one format this tool runs, for `style`.
std::string modelMeta(const std::string& style);

// Random weights in the full layout, scaled so that a picture comes out clearly
// coloured and structured (not flat grey). Same seed, same weights.
std::map<std::string, WeightArray> randomWeights(std::uint64_t seed);

// randomWeights(seed) written to `path` with the given style name.
void writeRandomModel(const std::string& path, std::uint64_t seed, const std::string& style,
                      const std::optional<std::string>& passphrase);

} // namespace kanvo::gen
