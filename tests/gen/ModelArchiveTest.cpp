#include "ModelArchive.h"
#include "GenError.h"
#include "ModelWriter.h"
#include "Npy.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kanvo::gen;

namespace {

class ModelArchiveTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string path(const char* name) const { return (dir.path() + "/" + name).toStdString(); }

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

TEST_F(ModelArchiveTest, PlainArchiveOpensWithOrWithoutPassphrase) {
    const auto weights = randomWeights(7);
    writeArchive(path("m.npz"), modelMembers(weights, modelMeta("tiny")), std::nullopt);
    for (const auto& pass : {std::optional<std::string>{}, std::optional<std::string>{"anything"}}) {
        const StyleModel m = StyleModel::open(path("m.npz"), pass);
        EXPECT_EQ(m.style(), "tiny");
        EXPECT_EQ(m.weights("res3.conv2.weight"), weights.at("res3.conv2.weight").data);
        EXPECT_EQ(m.weights("in6.shift"), weights.at("in6.shift").data);
    }
}

TEST_F(ModelArchiveTest, EncryptedArchiveNeedsTheRightPassphrase) {
    writeRandomModel(path("e.npz"), 3, "enc", std::string("MoonlightOverQuietHarbor"));
    EXPECT_EQ(StyleModel::open(path("e.npz"), std::string("MoonlightOverQuietHarbor")).style(), "enc");
    EXPECT_NE(errorOf(path("e.npz"), std::string("MoonlightOverQuietHarbour")).find("wrong pass phrase"),
              std::string::npos);
    EXPECT_NE(errorOf(path("e.npz"), std::nullopt).find("encrypted and no pass phrase"), std::string::npos);
}

TEST_F(ModelArchiveTest, RefusesBadArchivesNamingTheCulprit) {
    const auto good = modelMembers(randomWeights(1), modelMeta("x"));
    auto without = [&](const std::string& name) {
        auto m = good;
        std::erase_if(m, [&](const ArchiveMember& a) { return a.name == name; });
        return m;
    };
    auto replaced = [&](const std::string& name, std::vector<std::uint8_t> bytes) {
        auto m = without(name);
        m.push_back({name, std::move(bytes)});
        return m;
    };
    NpyArray wrongShape;
    wrongShape.shape = {128, 128, 3, 2};
    wrongShape.floats.resize(128 * 128 * 6);
    NpyArray bytesInstead;
    bytesInstead.type = NpyArray::Type::UInt8;
    bytesInstead.shape = {32};
    bytesInstead.bytes.resize(32);
    auto bigEndian = writeNpy(NpyArray{NpyArray::Type::Float32, {32}, std::vector<float>(32), {}});
    const std::string text(bigEndian.begin(), bigEndian.end());
    bigEndian[text.find("<f4")] = '>';
    NpyArray oversized;
    oversized.shape = {32};
    oversized.floats.resize(40000);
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
    };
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
    const QByteArray head = full.read(full.size() / 2);
    EXPECT_THROW(StyleModel::fromMemory({reinterpret_cast<const std::uint8_t*>(head.data()),
                                         static_cast<std::size_t>(head.size())},
                                        std::nullopt),
                 GenError);
}
