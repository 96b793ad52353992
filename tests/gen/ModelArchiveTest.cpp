// SPDX-License-Identifier: GPL-3.0-or-later
#include "ModelArchive.h"
#include "GenError.h"
#include "ModelWriter.h"
#include "Npy.h"

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <cmath>

using namespace kanvo::gen;

namespace {

class ModelArchiveTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string path(const char* name) const { return (dir.path() + "/" + name).toStdString(); }

    // Returns the GenError message from opening the file, or "(opened)" when it opens, so a case
    // that should fail shows that text in its failure message instead of a match. Exceptions of
    // other types are not caught here and reach the test.
    static std::string errorOf(const std::string& file, const std::optional<std::string>& pass) {
        try {
            StyleModel::open(file, pass);
        } catch (const GenError& e) {
            return e.what();
        }
        return "(opened)";
    }
};

} // namespace

// The archive is written without encryption, and a passphrase given on open is ignored. Two arrays
// are compared value for value after the round trip through the archive.
TEST_F(ModelArchiveTest, PlainArchiveOpensWithOrWithoutPassphrase) {
    const auto weights = randomWeights(7);
    writeArchive(path("m.npz"), modelMembers(weights, modelMeta("tiny")), std::nullopt);
    for (const auto& pass : {std::optional<std::string>{}, std::optional<std::string>{"anything"}}) {
        const StyleModel m = StyleModel::open(path("m.npz"), pass);
        EXPECT_EQ(m.style(), "tiny");
        EXPECT_EQ(m.weights("res3.conv2.weight").toVector(), weights.at("res3.conv2.weight").data);
        EXPECT_EQ(m.weights("in6.shift").toVector(), weights.at("in6.shift").data);
    }
}

TEST_F(ModelArchiveTest, EncryptedArchiveNeedsTheRightPassphrase) {
    writeRandomModel(path("e.npz"), 3, "enc", std::string("MoonlightOverQuietHarbor"));
    EXPECT_EQ(StyleModel::open(path("e.npz"), std::string("MoonlightOverQuietHarbor")).style(), "enc");
    // The passphrase differs from the one written by a single letter.
    EXPECT_NE(errorOf(path("e.npz"), std::string("MoonlightOverQuietHarbour")).find("wrong pass phrase"),
              std::string::npos);
    EXPECT_NE(errorOf(path("e.npz"), std::nullopt).find("encrypted and no pass phrase"), std::string::npos);
}

// Each bad archive starts from one good member list with one member removed or replaced. Each case
// expects its own substring in the error.
TEST_F(ModelArchiveTest, RefusesBadArchivesNamingTheCulprit) {
    const auto good = modelMembers(randomWeights(1), modelMeta("x"));
    auto without = [&](const std::string& name) {
        auto m = good;
        std::erase_if(m, [&](const ArchiveMember& a) { return a.name == name; });
        return m;
    };
    // The replacement is appended after the others, so the member order changes as well as the
    // content.
    auto replaced = [&](const std::string& name, std::vector<std::uint8_t> bytes) {
        auto m = without(name);
        m.push_back({name, std::move(bytes)});
        return m;
    };
    NpyArray wrongShape;
    // The last dimension is 2 where the layout needs 3, as the expected message spells out.
    wrongShape.shape = {128, 128, 3, 2};
    wrongShape.floats.resize(128 * 128 * 6);
    NpyArray bytesInstead;
    bytesInstead.type = NpyArray::Type::UInt8;
    bytesInstead.shape = {32};
    bytesInstead.bytes.resize(32);
    // A float32 array is encoded and the '<f4' in its header becomes '>f4'. The string copy exists
    // only to find that byte's offset.
    auto bigEndian = writeNpy(NpyArray{NpyArray::Type::Float32, {32}, std::vector<float>(32), {}});
    const std::string text(bigEndian.begin(), bigEndian.end());
    bigEndian[text.find("<f4")] = '>';
    // The shape declares 32 values while the buffer holds 40000.
    NpyArray oversized;
    oversized.shape = {32};
    oversized.floats.resize(40000);
    // Weights of the right shape with one value that is not a finite number.
    auto weightWith = [&](const std::string& name, float bad) {
        auto weights = randomWeights(1);
        WeightArray& w = weights.at(name);
        w.data[w.data.size() / 2] = bad;
        for (const ArchiveMember& m : modelMembers(weights, modelMeta("x")))
            if (m.name == name + ".npy") return m.bytes;
        return std::vector<std::uint8_t>{};
    };
    // Wraps JSON text as a uint8 array of its own length, the form the meta.json member takes in
    // the archive.
    auto metaOf = [](const std::string& json) {
        NpyArray meta;
        meta.type = NpyArray::Type::UInt8;
        meta.bytes.assign(json.begin(), json.end());
        meta.shape = {static_cast<std::int64_t>(json.size())};
        return writeNpy(meta);
    };

    struct Case {
        const char* what;
        std::vector<ArchiveMember> members;
        const char* message;
    };
    const Case cases[] = {
        {"missing array", without("res2.in1.scale.npy"), "lacks the array 'res2.in1.scale'"},
        {"wrong shape", replaced("res5.conv1.weight.npy", writeNpy(wrongShape)),
         "'res5.conv1.weight' has shape (128, 128, 3, 2) but the layout needs (128, 128, 3, 3)"},
        {"big-endian", replaced("conv1.bias.npy", bigEndian), "conv1.bias': big-endian"},
        {"bytes instead of floats", replaced("in1.scale.npy", writeNpy(bytesInstead)),
         "'in1.scale' is not float32"},
        {"larger than the layout", replaced("in1.shift.npy", writeNpy(oversized)), "larger than the layout"},
        {"other format", replaced("meta.json.npy", metaOf("{\"format\": \"other-v2\"}")), "'other-v2'"},
        {"meta not json", replaced("meta.json.npy", metaOf("format")), "not a JSON object"},
        {"no meta", without("meta.json.npy"), "lacks the array 'meta.json'"},
        {"NaN weight", replaced("res3.conv2.weight.npy", weightWith("res3.conv2.weight", std::nanf(""))),
         "'res3.conv2.weight' holds values that are not finite numbers"},
        {"infinite shift", replaced("in2.shift.npy", weightWith("in2.shift", -INFINITY)),
         "'in2.shift' holds values that are not finite numbers"},
    };
    // Every case overwrites the same bad.npz before it is opened.
    for (const Case& c : cases) {
        writeArchive(path("bad.npz"), c.members, std::nullopt);
        const std::string error = errorOf(path("bad.npz"), std::nullopt);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F(ModelArchiveTest, RefusesFilesThatAreNoArchive) {
    QFile text(QString::fromStdString(path("text.npz")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("this is not a zip file at all\n");
    text.close();
    EXPECT_NE(errorOf(path("text.npz"), std::nullopt).find("not a model archive"), std::string::npos);
    EXPECT_NE(errorOf(path("missing.npz"), std::nullopt).find("no such file"), std::string::npos);

    // A truncated archive: the directory at its end is gone.
    writeRandomModel(path("full.npz"), 1, "x", std::nullopt);
    QFile full(QString::fromStdString(path("full.npz")));
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    // Keeping only the first half of the file drops the end record and directory, so loading from
    // memory must throw.
    const QByteArray head = full.read(full.size() / 2);
    EXPECT_THROW(StyleModel::fromMemory({reinterpret_cast<const std::uint8_t*>(head.data()),
                                         static_cast<std::size_t>(head.size())},
                                        std::nullopt),
                 GenError);
}

namespace {

// Reads a little-endian 32-bit value. Only the top byte is cast first, because a byte shifted by
// 24 as an int could reach the sign bit.
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Where the records of a stored archive are, for patching it.
struct ZipLayout {
    // The offset is b.size() - 22, assuming the end record has no trailing comment.
    std::size_t end = 0;                      // end record
    std::map<std::string, std::size_t> dir;   // directory record by name
    std::map<std::string, std::size_t> local; // local header by name
};

// Walks the central directory from the offset stored at end record + 16, reading records while the
// signature is 0x02014b50. Each record is 46 bytes plus its name, extra field and comment, whose
// lengths sit at 28, 30 and 32. The local header offset is at 42.
ZipLayout layoutOf(const std::vector<std::uint8_t>& b) {
    ZipLayout z;
    z.end = b.size() - 22;
    std::size_t pos = get32(b, z.end + 16);
    while (get32(b, pos) == 0x02014b50) {
        const std::size_t nameLen = b[pos + 28] | b[pos + 29] << 8;
        const std::string name(reinterpret_cast<const char*>(&b[pos + 46]), nameLen);
        z.dir[name] = pos;
        z.local[name] = get32(b, pos + 42);
        pos += 46 + nameLen + (b[pos + 30] | b[pos + 31] << 8) + (b[pos + 32] | b[pos + 33] << 8);
    }
    return z;
}

} // namespace

TEST_F(ModelArchiveTest, StoredArchiveDirectoryIsCheckedStrictly) {
    writeRandomModel(path("m.npz"), 2, "x", std::nullopt);
    QFile file(QString::fromStdString(path("m.npz")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    const std::vector<std::uint8_t> good(all.begin(), all.end());
    const ZipLayout z = layoutOf(good);
    // There is one directory record per layout array plus one for meta.json.
    ASSERT_EQ(z.dir.size(), modelLayout().size() + 1);
    // Equal name lengths let a's name be copied over b's without moving any bytes.
    const std::string a = "in1.scale.npy", b = "in1.shift.npy"; // same length, stored one after the other
    ASSERT_LT(z.local.at(a), z.local.at(b));

    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> patch;
        const char* message;
    };
    const Case cases[] = {
        {"directory cut short",
         [&](auto& f) {
             // End record offsets 8 and 10 hold the entry counts. Claiming one more record than
             // exists runs the reader past the directory.
             put16(f, z.end + 8, static_cast<std::uint16_t>(z.dir.size() + 1));
             put16(f, z.end + 10, static_cast<std::uint16_t>(z.dir.size() + 1));
         },
         "truncated directory"},
        {"directory larger than its records",
         [&](auto& f) { put32(f, z.end + 12, get32(f, z.end + 12) - 1); }, "truncated directory"},
        {"directory outside the file", [&](auto& f) { put32(f, z.end + 16, 0xfffffff0); },
         "directory lies outside"},
        {"member offset outside the file", [&](auto& f) { put32(f, z.dir.at(a) + 42, 0x7ffffff0); },
         "outside the file"},
        {"member size beyond the file",
         [&](auto& f) {
             // Compressed and uncompressed sizes sit at 20 and 24 in the directory record and at
             // 18 and 22 in the local header. Setting all four keeps the headers agreeing, so only
             // the bounds check can object.
             for (std::size_t at : {z.dir.at(a) + 20, z.local.at(a) + 18})
                 for (std::size_t k : {0, 4})
                     put32(f, at + k, 0x7ffffff0);
         },
         "outside the file"},
        {"members overlap",
         [&](auto& f) {
             // Growing a by 4 bytes makes its data run into b's local header, which follows it.
             // All four size fields are set alike, so the headers still agree.
             const std::uint32_t size = get32(f, z.dir.at(a) + 24) + 4;
             for (std::size_t at : {z.dir.at(a) + 20, z.local.at(a) + 18})
                 for (std::size_t k : {0, 4})
                     put32(f, at + k, size);
         },
         "members overlap"},
        {"name given twice",
         [&](auto& f) {
             // The name is replaced in both the directory (offset 46) and the local header (offset
             // 30). The two headers stay consistent, but a appears twice.
             std::copy(a.begin(), a.end(), f.begin() + static_cast<std::ptrdiff_t>(z.dir.at(b) + 46));
             std::copy(a.begin(), a.end(), f.begin() + static_cast<std::ptrdiff_t>(z.local.at(b) + 30));
         },
         "named twice"},
        {"local header disagrees",
         [&](auto& f) { put32(f, z.local.at(b) + 14, get32(f, z.local.at(b) + 14) ^ 1); },
         "disagrees with the directory"},
        {"damaged data", [&](auto& f) { f[z.local.at(a) + 30 + a.size() + 200] ^= 0x40; },
         "'in1.scale' is damaged: CRC error"},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        c.patch(bytes);
        std::string error = "(opened)";
        try {
            StyleModel::fromMemory(bytes, std::nullopt);
        } catch (const GenError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }

    // Large archives check their CRCs on a second thread: the file path reports damage too.
    auto bytes = good;
    // The same bit flip as the damaged-data case, but the bytes are written to a file and opened
    // by path instead of from memory.
    bytes[z.local.at(a) + 30 + a.size() + 200] ^= 0x40;
    QFile out(QString::fromStdString(path("bad.npz")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    out.close();
    EXPECT_NE(errorOf(path("bad.npz"), std::nullopt).find("CRC error"), std::string::npos);
}
