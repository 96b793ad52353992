#include "ModelArchive.h"

#include "GenError.h"
#include "Npy.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <zip.h>

#include <memory>

namespace kanvo::gen {

namespace {

constexpr std::size_t kMaxMetaBytes = 1 << 20;

std::vector<ArraySpec> buildLayout() {
    std::vector<ArraySpec> specs;
    auto conv = [&](const std::string& name, std::int64_t o, std::int64_t i, std::int64_t k) {
        specs.push_back({name + ".weight", {o, i, k, k}});
        specs.push_back({name + ".bias", {o}});
    };
    auto norm = [&](const std::string& name, std::int64_t c) {
        specs.push_back({name + ".scale", {c}});
        specs.push_back({name + ".shift", {c}});
    };
    conv("conv1", 32, 3, 9);
    norm("in1", 32);
    conv("conv2", 64, 32, 3);
    norm("in2", 64);
    conv("conv3", 128, 64, 3);
    norm("in3", 128);
    for (int r = 1; r <= 5; ++r) {
        const std::string p = "res" + std::to_string(r);
        conv(p + ".conv1", 128, 128, 3);
        norm(p + ".in1", 128);
        conv(p + ".conv2", 128, 128, 3);
        norm(p + ".in2", 128);
    }
    conv("deconv1", 64, 128, 3);
    norm("in4", 64);
    conv("deconv2", 32, 64, 3);
    norm("in5", 32);
    conv("conv4", 3, 32, 9);
    norm("in6", 3);
    return specs;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

std::string zipErrorText(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

std::string openErrorText(int code) {
    switch (code) {
    case ZIP_ER_NOENT:
        return "no such file";
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
        return "not a model archive (not a valid zip file)";
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
        return "cannot read it";
    default:
        return zipErrorText(code);
    }
}

} // namespace

const std::vector<ArraySpec>& modelLayout() {
    static const std::vector<ArraySpec> layout = buildLayout();
    return layout;
}

// Reads and checks every array of one opened archive.
class ArchiveReader {
public:
    ArchiveReader(zip_t* zip, std::string label, const std::optional<std::string>& passphrase)
        : zip_(zip), label_(std::move(label)), passphrase_(passphrase) {}

    StyleModel read() {
        StyleModel model;
        checkMeta(model);
        for (const ArraySpec& spec : modelLayout()) {
            std::int64_t count = 1;
            for (auto d : spec.shape)
                count *= d;
            const auto bytes =
                member(spec.name + ".npy", 12 + kMaxNpyHeader + static_cast<std::size_t>(count) * 4);
            NpyArray array = parseNpy(bytes, label_ + ": array '" + spec.name + "'");
            if (array.type != NpyArray::Type::Float32)
                throw GenError(label_ + ": array '" + spec.name + "' is not float32");
            if (array.shape != spec.shape)
                throw GenError(label_ + ": array '" + spec.name + "' has shape " + shapeText(array.shape) +
                               " but the layout needs " + shapeText(spec.shape));
            model.arrays_.emplace(spec.name, std::move(array.floats));
        }
        return model;
    }

private:
    void checkMeta(StyleModel& model) {
        const auto bytes = member("meta.json.npy", 12 + kMaxNpyHeader + kMaxMetaBytes);
        const NpyArray meta = parseNpy(bytes, label_ + ": meta.json");
        if (meta.type != NpyArray::Type::UInt8 || meta.shape.size() != 1)
            throw GenError(label_ + ": meta.json is not a byte array");
        QJsonParseError perr;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(meta.bytes.data()),
                                               static_cast<qsizetype>(meta.bytes.size())),
                                    &perr);
        if (!doc.isObject()) throw GenError(label_ + ": meta.json is not a JSON object");
        const QString format = doc.object().value(QStringLiteral("format")).toString();
        if (format.toStdString() != kModelFormat)
            throw GenError(label_ + ": model format is '" + format.toStdString() + "', not '" +
                           std::string(kModelFormat) + "'");
        model.style_ = doc.object().value(QStringLiteral("style")).toString().toStdString();
    }

    std::vector<std::uint8_t> member(const std::string& name, std::size_t maxBytes) {
        const zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
        if (index < 0) throw GenError(label_ + ": model lacks the array '" + stem(name) + "'");
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
            !(st.valid & ZIP_STAT_SIZE))
            throw GenError(label_ + ": cannot read the entry of '" + stem(name) + "'");
        if (st.size > maxBytes)
            throw GenError(label_ + ": array '" + stem(name) + "' is larger than the layout allows");
        const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        if (encrypted && !passphrase_)
            throw GenError(label_ + ": array '" + stem(name) + "' is encrypted and no pass phrase was given");

        ZipFilePtr file(encrypted ? zip_fopen_index_encrypted(zip_, static_cast<zip_uint64_t>(index), 0,
                                                              passphrase_->c_str())
                                  : zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0));
        if (!file) {
            const int code = zip_error_code_zip(zip_get_error(zip_));
            if (code == ZIP_ER_WRONGPASSWD) throw GenError(label_ + ": wrong pass phrase");
            throw GenError(label_ + ": cannot open array '" + stem(name) + "': " + zipErrorText(code));
        }
        std::vector<std::uint8_t> data(st.size + 1);
        std::size_t have = 0;
        while (true) {
            const zip_int64_t n = zip_fread(file.get(), data.data() + have, data.size() - have);
            if (n < 0) {
                const int code = zip_error_code_zip(zip_file_get_error(file.get()));
                if (encrypted && code == ZIP_ER_CRC) throw GenError(label_ + ": wrong pass phrase");
                throw GenError(label_ + ": array '" + stem(name) + "' is damaged: " + zipErrorText(code));
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
            if (have > st.size)
                throw GenError(label_ + ": array '" + stem(name) + "' is longer than its entry says");
        }
        if (have != st.size) throw GenError(label_ + ": array '" + stem(name) + "' is truncated");
        data.resize(have);
        return data;
    }

    static std::string stem(const std::string& member) { return member.substr(0, member.size() - 4); }

    zip_t* zip_;
    std::string label_;
    const std::optional<std::string>& passphrase_;
};

StyleModel StyleModel::open(const std::string& path, const std::optional<std::string>& passphrase) {
    int code = 0;
    ZipPtr zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!zip) throw GenError("cannot open model " + path + ": " + openErrorText(code));
    return ArchiveReader(zip.get(), "model " + path, passphrase).read();
}

StyleModel StyleModel::fromMemory(std::span<const std::uint8_t> archive,
                                  const std::optional<std::string>& passphrase) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    if (!source) {
        zip_error_fini(&err);
        throw GenError("cannot read model from memory");
    }
    ZipPtr zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!zip) {
        const int code = zip_error_code_zip(&err);
        zip_source_free(source);
        zip_error_fini(&err);
        throw GenError("cannot open model: " + openErrorText(code));
    }
    zip_error_fini(&err);
    return ArchiveReader(zip.get(), "model", passphrase).read();
}

const std::vector<float>& StyleModel::weights(const std::string& name) const {
    const auto it = arrays_.find(name);
    if (it == arrays_.end()) throw GenError("no array '" + name + "' in the model");
    return it->second;
}

} // namespace kanvo::gen
