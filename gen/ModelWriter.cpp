// SPDX-License-Identifier: GPL-3.0-or-later
#include "ModelWriter.h"

#include "GenError.h"
#include "ModelArchive.h"
#include "Npy.h"

#include <zip.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

namespace kanvo::gen {

namespace {

// Builds model archives. randomWeights draws every array of modelLayout() from a seeded generator,
// modelMeta writes the JSON description, modelMembers turns both into .npy members, and
// writeArchive stores them in a zip, encrypted with AES-256 when a passphrase is given.
// writeRandomModel runs this chain in that order. On any throw the archive handle goes to
// ZipDiscard, and libzip writes nothing to disk before zip_close.
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Adds one member from a buffer the archive takes over.
void addMember(zip_t* zip, const std::string& name, const std::vector<std::uint8_t>& bytes,
               const std::optional<std::string>& passphrase) {
    // Copied with malloc because the source frees it (last argument 1 of zip_source_buffer); at
    // least one byte so an empty member still has a buffer.
    void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(zip, copy, bytes.size(), 1);
    if (!source) {
        // No source was made, so the copy is still ours to free.
        std::free(copy);
        throw GenError("cannot add " + name + ": " + zip_strerror(zip));
    }
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // zip_file_add takes over the source only when it succeeds; otherwise it is freed here,
        // and the copy with it.
        zip_source_free(source);
        throw GenError("cannot add " + name + ": " + zip_strerror(zip));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Every member is stored uncompressed; a throw from here on leaves the archive to ZipDiscard
    // in writeArchive.
    if (zip_set_file_compression(zip, i, ZIP_CM_STORE, 0) != 0)
        throw GenError("cannot store " + name + ": " + zip_strerror(zip));
    if (passphrase && zip_file_set_encryption(zip, i, ZIP_EM_AES_256, passphrase->c_str()) != 0)
        throw GenError("cannot encrypt " + name + ": " + zip_strerror(zip));
}

// The Box-Muller transform on a fixed generator: the same weights on every platform.
class Normal {
public:
    explicit Normal(std::uint64_t seed) : engine_(seed) {}
    float next() {
        // The top 53 bits of each draw convert to double exactly; u1 is kept off zero so log(u1)
        // stays finite, and u2 lies in [0, 1). Each next() takes two draws, uniform() one.
        const double u1 = (static_cast<double>(engine_() >> 11) + 1.0) / 9007199254740993.0;
        const double u2 = static_cast<double>(engine_() >> 11) / 9007199254740992.0;
        // Only the cosine half of the Box-Muller pair is used.
        return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    }
    float uniform(float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(static_cast<double>(engine_() >> 11) / 9007199254740992.0);
    }

private:
    std::mt19937_64 engine_;
};

} // namespace

std::string modelMeta(const std::string& style) {
    std::string escaped;
    for (char c : style) {
        // Quotes and backslashes get a backslash, characters below 0x20 are dropped, and bytes
        // from 0x80 pass unchanged: the style a"b becomes a\"b.
        if (c == '"' || c == '\\') escaped += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
    }
    return std::string("{\"format\": \"") + std::string(kModelFormat) + "\", \"style\": \"" + escaped +
           "\", \"input\": \"RGB float32 in [0,255], no mean subtraction\", \"instance_norm_epsilon\": "
           "0.001, "
           "\"padding\": \"zero, TensorFlow SAME\", \"weight_layout\": \"OIHW float32\", "
           "\"output\": \"clip(150*tanh(conv4_in6)+127.5, 0, 255)\"}";
}

void writeArchive(const std::string& path, const std::vector<ArchiveMember>& members,
                  const std::optional<std::string>& passphrase) {
    // Checked before the file is opened, so a libzip without AES fails before any work.
    if (passphrase && !zip_encryption_method_supported(ZIP_EM_AES_256, 1))
        throw GenError("this libzip cannot write AES-encrypted members");
    int code = 0;
    // ZIP_TRUNCATE starts from an empty archive even when path already exists.
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip) throw GenError("cannot create " + path);
    for (const ArchiveMember& m : members)
        addMember(zip.get(), m.name, m.bytes, passphrase);
    // On failure the handle is still open, so zip_strerror can read it and ZipDiscard discards it.
    if (zip_close(zip.get()) != 0) throw GenError("cannot write " + path + ": " + zip_strerror(zip.get()));
    // A successful zip_close has freed the handle; releasing it keeps ZipDiscard from touching it
    // again.
    zip.release();
}

std::vector<ArchiveMember> modelMembers(const std::map<std::string, WeightArray>& arrays,
                                        const std::string& metaJson) {
    std::vector<ArchiveMember> members;
    // std::map iterates in name order, so the weight members come out sorted by name, with
    // meta.json.npy appended last.
    for (const auto& [name, array] : arrays) {
        NpyArray npy;
        npy.type = NpyArray::Type::Float32;
        npy.shape = array.shape;
        npy.floats = array.data;
        members.push_back({name + ".npy", writeNpy(npy)});
    }
    NpyArray meta;
    meta.type = NpyArray::Type::UInt8;
    meta.bytes.assign(metaJson.begin(), metaJson.end());
    // The JSON goes in as a one-dimensional uint8 array of its byte count: 40 bytes give shape
    // {40}.
    meta.shape = {static_cast<std::int64_t>(meta.bytes.size())};
    members.push_back({"meta.json.npy", writeNpy(meta)});
    return members;
}

std::map<std::string, WeightArray> randomWeights(std::uint64_t seed) {
    Normal rng(seed);
    std::map<std::string, WeightArray> arrays;
    // Draws happen layer by layer in this order, so reordering the layout or changing a layer's
    // size changes every later array for the same seed.
    for (const ArraySpec& layer : modelLayout()) {
        WeightArray a;
        a.shape = layer.shape;
        std::int64_t count = 1;
        for (auto d : layer.shape)
            count *= d;
        a.data.resize(static_cast<std::size_t>(count));
        const std::string& n = layer.name;
        const bool isScale = n.ends_with(".scale"), isShift = n.ends_with(".shift"),
                   isBias = n.ends_with(".bias");
        // in6 is the norm of the last layer, whose output goes through the tanh of the output
        // formula in modelMeta.
        const bool output = n.starts_with("in6.");
        if (isScale) {
            // The last norm sets the contrast of the picture: wide enough to reach the
            // saturated colours, not so wide that everything clips.
            for (auto& v : a.data)
                v = output ? rng.uniform(0.6f, 1.2f) : rng.uniform(0.5f, 1.5f);
        } else if (isShift) {
            for (auto& v : a.data)
                v = output ? rng.uniform(-0.4f, 0.4f) : rng.uniform(-0.3f, 0.3f);
        } else if (isBias) {
            for (auto& v : a.data)
                v = 0.0f;
        } else {
            // Weight arrays are (O, I, k, k); sigma = sqrt(2 / (I*k*k)): conv1 (32, 3, 9, 9) has
            // fan-in 243 and sigma about 0.0907.
            const double fanIn = static_cast<double>(layer.shape[1] * layer.shape[2] * layer.shape[3]);
            const float sigma = static_cast<float>(std::sqrt(2.0 / fanIn));
            for (auto& v : a.data)
                v = sigma * rng.next();
        }
        arrays.emplace(layer.name, std::move(a));
    }
    return arrays;
}

void writeRandomModel(const std::string& path, std::uint64_t seed, const std::string& style,
                      const std::optional<std::string>& passphrase) {
    // The whole archive is built in memory before writeArchive opens the file.
    writeArchive(path, modelMembers(randomWeights(seed), modelMeta(style)), passphrase);
}

} // namespace kanvo::gen
