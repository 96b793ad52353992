// SPDX-License-Identifier: GPL-3.0-or-later
#include "ModelArchive.h"

#include "GenError.h"
#include "NetworkLayers.h"
#include "Npy.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo::gen {

namespace {

// The largest meta.json payload accepted; checkMeta adds the npy header allowance to it.
constexpr std::size_t kMaxMetaBytes = 1 << 20;

// Four arrays per layer, in the order of kNetworkLayers: the convolution's weights as (cout, cin,
// k, k), then its bias and the normalisation's scale and shift, each cout long. readArrays reads
// and checks them in this order.
std::vector<ArraySpec> buildLayout() {
    std::vector<ArraySpec> specs;
    for (const LayerSpec& l : kNetworkLayers) {
        const std::string conv = l.conv, norm = l.norm;
        specs.push_back({conv + ".weight", {l.cout, l.cin, l.k, l.k}});
        specs.push_back({conv + ".bias", {l.cout}});
        specs.push_back({norm + ".scale", {l.cout}});
        specs.push_back({norm + ".shift", {l.cout}});
    }
    return specs;
}

// Prints a shape the way numpy does, so that messages match the .npy headers. For example, {64}
// gives "(64,)" and {32, 3, 9, 9} gives "(32, 3, 9, 9)".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// The archive is only read, so closing it discards instead of writing anything back.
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

// Plainer wording for the usual reasons an open fails; any other code gets libzip's own text.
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

// A member stored (not compressed, not encrypted) in an archive held in memory.
struct StoredMember {
    std::span<const std::uint8_t> data;
    std::uint32_t crc = 0;
};
using StoredMembers = std::map<std::string, StoredMember, std::less<>>;

// Zip fields are little-endian and may sit at any offset, so they are put together byte by byte.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Reads the zip directory of `file` when every member is stored without compression or
// encryption, the layout numpy writes. Returns nothing when the archive uses anything else
// (encryption, compression, zip64, data descriptors, several disks) or has no end record:
// libzip reads those. Throws GenError, prefixed by `what`, for a directory that is damaged:
// records cut short, members reaching outside the file or into each other, names given
// twice, local headers that disagree with the directory.
std::optional<StoredMembers> readStoredDirectory(std::span<const std::uint8_t> file,
                                                 const std::string& what) {
    constexpr std::size_t kEndRecord = 22;
    constexpr std::size_t kDirRecord = 46;
    constexpr std::size_t kLocalRecord = 30;
    constexpr std::size_t kMaxMembers = 4096;
    if (file.size() < kEndRecord) return std::nullopt;
    // The end record, found from the back: its comment must reach exactly to the end.
    const std::uint8_t* base = file.data();
    // The end record starts at least 22 bytes before the end, and its comment is at most 0xffff
    // bytes long, so only that window is searched. A signature counts only where its comment
    // length reaches exactly to the end of the file.
    std::size_t end = file.size() - kEndRecord;
    const std::size_t lowest = file.size() - kEndRecord > 0xffff ? file.size() - kEndRecord - 0xffff : 0;
    while (true) {
        if (le32(base + end) == 0x06054b50 && end + kEndRecord + le16(base + end + 20) == file.size()) break;
        if (end == lowest) return std::nullopt;
        --end;
    }
    const std::uint8_t* e = base + end;
    const std::size_t count = le16(e + 10);
    const std::size_t dirSize = le32(e + 12);
    const std::size_t dirOffset = le32(e + 16);
    // A nonzero disk number, or a count for this disk that differs from the total, means several
    // disks, which are left to libzip.
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != count) return std::nullopt;
    if (count == 0xffff || dirSize == 0xffffffff || dirOffset == 0xffffffff) return std::nullopt; // zip64
    auto damaged = [&](const std::string& why) {
        return GenError(what + ": not a model archive (" + why + ")");
    };
    if (count > kMaxMembers) throw damaged("too many members");
    // The directory must end before the end record. The check is written as a subtraction so that
    // a large offset cannot overflow.
    if (dirOffset > end || dirSize > end - dirOffset) throw damaged("the directory lies outside the file");

    // The bytes a member takes, from its local header to the end of its data, used for the overlap
    // check.
    struct Extent {
        std::size_t begin, end;
    };
    std::vector<Extent> extents;
    StoredMembers members;
    std::size_t pos = dirOffset;
    const std::size_t dirEnd = dirOffset + dirSize;
    for (std::size_t i = 0; i < count; ++i) {
        // pos only moves by lengths already checked against dirEnd, so the subtraction cannot
        // wrap.
        if (dirEnd - pos < kDirRecord || le32(base + pos) != 0x02014b50) throw damaged("truncated directory");
        const std::uint8_t* d = base + pos;
        const std::uint16_t flags = le16(d + 8);
        const std::uint16_t method = le16(d + 10);
        const std::uint32_t crc = le32(d + 16);
        const std::size_t packed = le32(d + 20);
        const std::size_t size = le32(d + 24);
        const std::size_t nameLen = le16(d + 28);
        // A directory record is followed by its name, extra field and comment, whose lengths are
        // at offsets 28, 30 and 32.
        const std::size_t recordLen = kDirRecord + nameLen + le16(d + 30) + le16(d + 32);
        const std::size_t local = le32(d + 42);
        if (dirEnd - pos < recordLen) throw damaged("truncated directory");
        // Anything but plain stored members (bit 11 only marks UTF-8 names) goes to libzip.
        if ((flags & ~0x0800u) != 0 || method != 0 || le16(d + 34) != 0) return std::nullopt;
        if (packed == 0xffffffff || size == 0xffffffff || local == 0xffffffff) return std::nullopt;
        const std::string name(reinterpret_cast<const char*>(d + kDirRecord), nameLen);
        if (packed != size) throw damaged("stored member '" + name + "' has two sizes");

        // The local header must lie before the directory with its 30 bytes whole, so its fields
        // can be read below.
        if (local > dirOffset || dirOffset - local < kLocalRecord)
            throw damaged("member '" + name + "' lies outside the file");
        const std::uint8_t* l = base + local;
        const std::size_t localNameLen = le16(l + 26);
        // The local extra field may differ in length from the directory's, so the data starts
        // after the local one.
        const std::size_t start = local + kLocalRecord + localNameLen + le16(l + 28);
        if (le32(l) != 0x04034b50 || le16(l + 6) != flags || le16(l + 8) != method || le32(l + 14) != crc ||
            le32(l + 18) != packed || le32(l + 22) != size || localNameLen != nameLen)
            throw damaged("member '" + name + "' disagrees with the directory");
        // start <= dirOffset is checked before the subtraction, so a size running past the
        // directory is caught without overflow.
        if (start > dirOffset || dirOffset - start < size)
            throw damaged("member '" + name + "' lies outside the file");
        // Both lengths are equal and the name lies before start, which is within the file, so this
        // compare stays inside the mapping.
        if (std::memcmp(l + kLocalRecord, name.data(), nameLen) != 0)
            throw damaged("member '" + name + "' disagrees with the directory");
        if (!members.emplace(name, StoredMember{file.subspan(start, size), crc}).second)
            throw damaged("member '" + name + "' is named twice");
        extents.push_back({local, start + size});
        pos += recordLen;
    }
    // The records must fill the directory exactly, with no bytes left over.
    if (pos != dirEnd) throw damaged("the directory's size is wrong");
    // Once sorted by start, any two extents that overlap imply an overlap between some neighbours.
    // If j overlaps i, then i+1 starts no later than j, and so before i ends. Checking neighbours
    // therefore finds every overlap.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i].begin < extents[i - 1].end) throw damaged("members overlap");
    return members;
}

// Checks the CRC of every member. On a second thread for large archives, started before the
// members are parsed and joined before the model is handed out.
class CrcCheck {
public:
    // With a total of 1 MiB or more, the check runs on its own thread; otherwise it runs here,
    // before the constructor returns. The thread uses `this` and members_, so the object cannot be
    // copied and the map must outlive it.
    explicit CrcCheck(const StoredMembers& members) : members_(members) {
        std::size_t bytes = 0;
        for (const auto& [name, m] : members_)
            bytes += m.data.size();
        if (bytes >= (1u << 20)) {
            thread_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "gen-crc");
                run();
            });
        } else {
            run();
        }
    }
    // Joining here stops the thread from outliving members_ when reading throws before finish is
    // called.
    ~CrcCheck() {
        if (thread_.joinable()) thread_.join();
    }
    CrcCheck(const CrcCheck&) = delete;
    CrcCheck& operator=(const CrcCheck&) = delete;

    // The first member whose CRC is wrong, or nothing.
    const std::string* finish() {
        // The join orders the thread's write of bad_ before this read.
        if (thread_.joinable()) thread_.join();
        return bad_;
    }

private:
    // Members are visited in the map's name order, so the "first" bad member is the first by name;
    // the loop stops at it.
    void run() {
        for (const auto& [name, m] : members_) {
            // libdeflate's CRC (carry-less multiplication where the processor has it): three
            // to four times zlib's, and the model waits for it.
            if (libdeflate_crc32(0, m.data.data(), m.data.size()) != m.crc) {
                // This points at the map's key, so it stays valid as long as the members do.
                bad_ = &name;
                return;
            }
        }
    }

    const StoredMembers& members_;
    const std::string* bad_ = nullptr;
    std::thread thread_;
};

// A read-only mapping of a whole file.
class MappedFile {
public:
    // Nothing mapped when the file cannot be opened, is no regular file or is empty.
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            // MAP_POPULATE reads the pages in at once, since every byte is checked and parsed
            // next. The mapping stays valid after the descriptor is closed below.
            void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                           MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const std::uint8_t*>(p);
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // This is an empty span when nothing was mapped.
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

// Built once, on the first call, and shared by every later reader.
const std::vector<ArraySpec>& modelLayout() {
    static const std::vector<ArraySpec> layout = buildLayout();
    return layout;
}

// Whether every float32 of `bytes` is a finite number (exponent bits not all set).
bool allFinite(std::span<const std::uint8_t> bytes) {
    // The flags are ORed without a branch per value. Trailing bytes short of a whole float are not
    // looked at.
    std::uint32_t nonFinite = 0;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t bits;
        std::memcpy(&bits, bytes.data() + i, 4);
        nonFinite |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return nonFinite == 0;
}

// Reads and checks every array of one opened archive.
class ArchiveReader {
public:
    // libzip members may be encrypted, so this constructor keeps the caller's pass phrase by
    // reference. Stored members never are, so the other constructor binds the reference to a
    // static empty one.
    ArchiveReader(zip_t* zip, std::string label, const std::optional<std::string>& passphrase)
        : zip_(zip), label_(std::move(label)), passphrase_(passphrase) {}
    ArchiveReader(const StoredMembers& stored, std::string label)
        : stored_(&stored), label_(std::move(label)), passphrase_(noPassphrase_) {}

    // The CRC check runs while the arrays are parsed. If parsing throws, the optional's destructor
    // still joins the thread. A bad CRC throws only after every array has passed its own checks.
    StyleModel read() {
        std::optional<CrcCheck> crc;
        if (stored_) crc.emplace(*stored_);
        StyleModel model = readArrays();
        // The libzip buffers move into shared storage, so the model's views stay valid after the
        // reader is gone. On the stored path this is empty, and the caller sets storage_ to the
        // mapping or copy.
        if (!owned_.empty())
            model.storage_ = std::make_shared<std::vector<std::vector<std::uint8_t>>>(std::move(owned_));
        if (crc) {
            if (const std::string* bad = crc->finish())
                throw GenError(label_ + ": array '" + stem(*bad) + "' is damaged: CRC error");
        }
        return model;
    }

private:
    StyleModel readArrays() {
        StyleModel model;
        checkMeta(model);
        for (const ArraySpec& layer : modelLayout()) {
            std::int64_t count = 1;
            for (auto d : layer.shape)
                count *= d;
            // This bounds the member by the size its shape allows. For example, shape (32, 3, 9,
            // 9) gives 2592 floats, so 10,368 bytes plus the header allowance.
            Bytes bytes =
                member(layer.name + ".npy", 12 + kMaxNpyHeader + static_cast<std::size_t>(count) * 4);
            const NpyView array = parseNpyView(bytes.view, label_ + ": array '" + layer.name + "'");
            if (array.type != NpyArray::Type::Float32)
                throw GenError(label_ + ": array '" + layer.name + "' is not float32");
            if (array.shape != layer.shape)
                throw GenError(label_ + ": array '" + layer.name + "' has shape " + shapeText(array.shape) +
                               " but the layout needs " + shapeText(layer.shape));
            // A NaN or an infinity spreads through every normalisation after it: the picture
            // would come out flat, yet look made.
            if (!allFinite(array.data))
                throw GenError(label_ + ": array '" + layer.name +
                               "' holds values that are not finite numbers");
            // The view points into bytes.owned on the libzip path. Moving that vector into owned_
            // keeps its buffer, so the view remains valid.
            model.arrays_.emplace(layer.name,
                                  FloatView(array.data.data(), array.data.size() / sizeof(float)));
            if (!bytes.owned.empty()) owned_.push_back(std::move(bytes.owned));
        }
        return model;
    }

    // meta.json is held as a one-dimensional uint8 npy array. Its "format" must equal
    // kModelFormat, and "style" becomes an empty string when it is absent.
    void checkMeta(StyleModel& model) {
        const Bytes bytes = member("meta.json.npy", 12 + kMaxNpyHeader + kMaxMetaBytes);
        const NpyArray meta = parseNpy(bytes.view, label_ + ": meta.json");
        if (meta.type != NpyArray::Type::UInt8 || meta.shape.size() != 1)
            throw GenError(label_ + ": meta.json is not a byte array");
        QJsonParseError perr;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(meta.bytes.data()),
                                               static_cast<qsizetype>(meta.bytes.size())),
                                    &perr);
        // A parse error also leaves doc without an object, so this one check covers both cases.
        if (!doc.isObject()) throw GenError(label_ + ": meta.json is not a JSON object");
        const QString format = doc.object().value(QStringLiteral("format")).toString();
        if (format.toStdString() != kModelFormat)
            throw GenError(label_ + ": model format is '" + format.toStdString() + "', not '" +
                           std::string(kModelFormat) + "'");
        model.style_ = doc.object().value(QStringLiteral("style")).toString().toStdString();
    }

    // A member's bytes: in the mapped archive, or read into `owned`.
    struct Bytes {
        std::span<const std::uint8_t> view;
        std::vector<std::uint8_t> owned;
    };

    // Stored members come back as views into the mapping, with no copy. Either way, the size is
    // checked against maxBytes before any data is read.
    Bytes member(const std::string& name, std::size_t maxBytes) {
        if (stored_) {
            const auto it = stored_->find(name);
            if (it == stored_->end()) throw GenError(label_ + ": model lacks the array '" + stem(name) + "'");
            if (it->second.data.size() > maxBytes)
                throw GenError(label_ + ": array '" + stem(name) + "' is larger than the layout allows");
            return {it->second.data, {}};
        }
        const zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
        if (index < 0) throw GenError(label_ + ": model lacks the array '" + stem(name) + "'");
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
            !(st.valid & ZIP_STAT_SIZE))
            throw GenError(label_ + ": cannot read the entry of '" + stem(name) + "'");
        if (st.size > maxBytes)
            throw GenError(label_ + ": array '" + stem(name) + "' is larger than the layout allows");
        // The encryption method counts only when libzip marks it valid.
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
        // One byte more than the entry says, so that a member longer than its entry fills the
        // extra byte and is caught, instead of being cut silently.
        std::vector<std::uint8_t> data(st.size + 1);
        std::size_t have = 0;
        while (true) {
            const zip_int64_t n = zip_fread(file.get(), data.data() + have, data.size() - have);
            if (n < 0) {
                const int code = zip_error_code_zip(zip_file_get_error(file.get()));
                // On an encrypted member, a CRC failure is taken to mean a wrong pass phrase.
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
        Bytes bytes{{}, std::move(data)};
        // The view is set after the vector has moved into bytes, so it points at the buffer that
        // is returned.
        bytes.view = bytes.owned;
        return bytes;
    }

    // Every name passed here ends in ".npy"; those four characters are dropped for messages.
    static std::string stem(const std::string& member) { return member.substr(0, member.size() - 4); }

    zip_t* zip_ = nullptr;
    const StoredMembers* stored_ = nullptr;
    // Members read by libzip, handed to the model.
    std::vector<std::vector<std::uint8_t>> owned_;
    std::string label_;
    // Gives the reference member something to bind to on the stored path.
    static inline const std::optional<std::string> noPassphrase_;
    const std::optional<std::string>& passphrase_;
};

// The mapping is handed to the model so its views stay valid. A file that cannot be mapped, or
// holds anything but stored members, is opened again through libzip. A damaged directory throws at
// once and never falls back.
StyleModel StyleModel::open(const std::string& path, const std::optional<std::string>& passphrase) {
    // Archives of stored members are read in place from a mapping; libzip reads the rest.
    if (auto mapped = std::make_shared<const MappedFile>(path); *mapped) {
        if (const auto stored = readStoredDirectory(mapped->bytes(), "cannot open model " + path)) {
            StyleModel model = ArchiveReader(*stored, "model " + path).read();
            model.storage_ = std::move(mapped);
            return model;
        }
    }
    int code = 0;
    ZipPtr zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!zip) throw GenError("cannot open model " + path + ": " + openErrorText(code));
    return ArchiveReader(zip.get(), "model " + path, passphrase).read();
}

// The stored path keeps a copy, since its views point into it. The libzip path reads the caller's
// bytes only during this call and copies every member out.
StyleModel StyleModel::fromMemory(std::span<const std::uint8_t> archive,
                                  const std::optional<std::string>& passphrase) {
    // The model points into its archive: it keeps a copy of its own.
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(archive.begin(), archive.end());
    if (const auto stored = readStoredDirectory(*copy, "cannot open model")) {
        StyleModel model = ArchiveReader(*stored, "model").read();
        model.storage_ = std::move(copy);
        return model;
    }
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
        // A failed open leaves the source with the caller, so it is freed here. A successful one
        // hands it to the archive.
        zip_source_free(source);
        zip_error_fini(&err);
        throw GenError("cannot open model: " + openErrorText(code));
    }
    zip_error_fini(&err);
    return ArchiveReader(zip.get(), "model", passphrase).read();
}

// The view shares the model's storage; a name that is not in the layout throws.
FloatView StyleModel::weights(const std::string& name) const {
    const auto it = arrays_.find(name);
    if (it == arrays_.end()) throw GenError("no array '" + name + "' in the model");
    return it->second;
}

} // namespace kanvo::gen
