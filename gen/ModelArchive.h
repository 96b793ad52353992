#pragma once

#include <cstdint>
#include <map>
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

    const std::vector<float>& weights(const std::string& name) const;
    const std::string& style() const { return style_; }

private:
    std::map<std::string, std::vector<float>, std::less<>> arrays_;
    std::string style_;

    friend class ArchiveReader;
};

} // namespace kanvo::gen
