// SPDX-License-Identifier: GPL-3.0-or-later
#include "AmxConv.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <utility>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The phrase the suite's encrypted model is made with. Every -c argument and passphrase variable
// in these tests derives from it.
const QString kPassphrase = QStringLiteral("MoonlightOverQuietHarbor");

// exitCode alone means nothing after a crash, so status records whether the process ended
// normally.
struct ToolRun {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::NormalExit;
    QStringList out; // lines on stdout
    QStringList err; // lines on stderr
};

// `env`: variables set for this run only ("NAME=value"); `program`: another copy of gen.
ToolRun runGen(const QStringList& args, const QStringList& env = {},
               const QString& program = QStringLiteral(GEN_EXECUTABLE)) {
    QProcess p;
    // With no variables given the child inherits the test's environment unchanged; otherwise the
    // system environment is copied and extended.
    if (!env.isEmpty()) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (const QString& kv : env)
            e.insert(kv.section('=', 0, 0), kv.section('=', 1));
        p.setProcessEnvironment(e);
    }
    p.start(program, args);
    // On a timeout the failure is recorded and whatever output exists is still read; the QProcess
    // destructor then kills the child.
    EXPECT_TRUE(p.waitForFinished(120000));
    ToolRun r;
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    // SkipEmptyParts drops blank lines and the empty piece after the final newline, so out.size()
    // counts printed lines only.
    r.out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    return r;
}

// The order matches parseArguments: the optional -c first, the input picture last.
QStringList genArgs(const QString& model, const QString& output, const QString& input, bool passphrase) {
    QStringList a;
    if (passphrase) a << QStringLiteral("-c") << kPassphrase;
    a << QStringLiteral("--gpu") << QStringLiteral("gpu0") << QStringLiteral("--out") << model
      << QStringLiteral("--model") << output << input;
    return a;
}

class GenTool : public ::testing::Test {
protected:
    // Both models are built once for the whole suite with the same seed, so they are identical on
    // every run. The .model file is plain; the .npz is encrypted with kPassphrase.
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir();
        model_ = dir_->path() + "/tiny.model";
        encrypted_ = dir_->path() + "/tiny.npz";
        ASSERT_EQ(QProcess::execute(QStringLiteral(GEN_MKMODEL), {"--seed", "5", "--style", "tiny", model_}),
                  0);
        ASSERT_EQ(QProcess::execute(QStringLiteral(GEN_MKMODEL),
                                    {"--seed", "5", "--encrypt", kPassphrase, encrypted_}),
                  0);
    }
    // Deleting the QTemporaryDir removes the folder and both models with it.
    static void TearDownTestSuite() { delete dir_; }

    // Each test gets a fresh fixture and so its own empty working folder, removed when the test
    // ends.
    QTemporaryDir work;
    QString path(const QString& name) const { return work.path() + "/" + name; }
    // Lists hidden files named .gen-* in the working folder, the temporary outputs a run leaves
    // beside its result. Every test that finishes or stops a run expects none.
    QStringList leftovers() const {
        return QDir(work.path()).entryList({QStringLiteral(".gen-*")}, QDir::Files | QDir::Hidden);
    }

    static QTemporaryDir* dir_;
    static QString model_, encrypted_;
};
QTemporaryDir* GenTool::dir_ = nullptr;
QString GenTool::model_, GenTool::encrypted_;

} // namespace

TEST_F(GenTool, StylizesWithSixteenLinesAndTheRequestedFormat) {
    const QString in = kanvo::test::writePicture(path("in.png"), 64, 48);
    const struct {
        const char* output;
        const char* format;
        bool encrypted;
    } cases[] = {{"out.jpg", "jpeg", false},
                 {"out.JPEG", "jpeg", true},
                 {"out.png", "png", false},
                 {"out.Bmp", "bmp", false}};
    // The format follows the output's extension in any letter case. QImageReader::format reads it
    // from the file's contents, not its name.
    for (const auto& c : cases) {
        const QString out = path(c.output);
        // The encrypted model also needs -c with the passphrase.
        const ToolRun r = runGen(genArgs(c.encrypted ? encrypted_ : model_, out, in, c.encrypted));
        EXPECT_EQ(r.exitCode, 0) << r.err.join('\n').toStdString();
        EXPECT_EQ(r.out.size(), 16) << r.out.join('\n').toStdString();
        // A successful run without profiling writes nothing to stderr.
        EXPECT_TRUE(r.err.isEmpty()) << r.err.join('\n').toStdString();
        QImageReader reader(out);
        EXPECT_EQ(reader.format(), QByteArray(c.format)) << c.output;
        EXPECT_EQ(reader.size(), QSize(64, 48));
    }
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(GenTool, ProfileGoesToStandardErrorOnly) {
    const QString in = kanvo::test::writePicture(path("p.png"), 64, 48);
    // Profiling adds lines to stderr only; stdout keeps its sixteen lines.
    const ToolRun r = runGen(genArgs(model_, path("p_out.png"), in, false), {"KANVO_GEN_PROFILE=1"});
    EXPECT_EQ(r.exitCode, 0) << r.err.join('\n').toStdString();
    EXPECT_EQ(r.out.size(), 16) << r.out.join('\n').toStdString();
    // One line per layer with its time and rate, and one for the whole network.
    const QStringList layers = r.err.filter(QRegularExpression("^profile: \\S+ .* ms .* GFLOP/s"));
    // Seventeen lines match: the sixteen layers, conv1 first and conv4 at index 15, and one more
    // after them.
    ASSERT_EQ(layers.size(), 17) << r.err.join('\n').toStdString();
    EXPECT_TRUE(layers[0].startsWith("profile: conv1 ")) << layers[0].toStdString();
    EXPECT_TRUE(layers[15].startsWith("profile: conv4 ")) << layers[15].toStdString();
    EXPECT_TRUE(r.err.filter("profile: path ").size() == 1) << r.err.join('\n').toStdString();
    // The value is read, not just its presence: "0" turns profiling off.
    EXPECT_TRUE(runGen(genArgs(model_, path("p_out.png"), in, false), {"KANVO_GEN_PROFILE=0"}).err.isEmpty());
}

// Each layer's profile line ends with the kernel that computed it. Where the processor has
// the tiles, the residual convolutions but the first run there, and the first runs its
// Winograd products on them (split); the float paths run the processor's own instruction
// set, also when the BLAS library has picked kernels below it (the library is told to here,
// as it does by itself on processors newer than its table).
TEST_F(GenTool, ProfileNamesTheKernelOfEachLayer) {
    const QString in = kanvo::test::writePicture(path("k.png"), 64, 48);
    // __builtin_cpu_supports asks the running processor, so the table below adapts to the machine
    // the test runs on.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    const struct {
        QStringList env;
        bool runs;
        const char* residual;
        const char* strided;
        const char* nine; // conv1 and conv4
    } cases[] = {
        {{}, kanvo::gen::amxUsable(), "amx bf16 tiles", "amx bf16 tiles, split", "amx bf16 tiles"},
        {{"KANVO_GEN_NO_TILES=1"}, avx512, "winograd avx512", "taps avx512", "direct avx512"},
        {{"KANVO_GEN_FP32=1"}, avx512, "winograd avx512", "taps avx512", "direct avx512"},
        {{"KANVO_GEN_ISA=avx2", "OPENBLAS_CORETYPE=Prescott"},
         avx2,
         "winograd avx2",
         "taps avx2",
         "direct avx2"},
        {{"KANVO_GEN_ISA=plain"},
         true,
         "winograd sgemm (OpenBLAS ",
         "im2col sgemm (OpenBLAS ",
         "direct plain"},
    };
    for (const auto& c : cases) {
        const std::string name = c.env.join(' ').toStdString();
        // A case this processor cannot run is reported in gtest's skip format and passed over,
        // while the other cases still run.
        if (!c.runs) {
            std::cout << "[ SKIPPED  ] " << name << ": this processor lacks its instruction set\n";
            continue;
        }
        const ToolRun r =
            runGen(genArgs(model_, path("k_out.png"), in, false), c.env + QStringList{"KANVO_GEN_PROFILE=1"});
        ASSERT_EQ(r.exitCode, 0) << r.err.join('\n').toStdString();
        // The residual layers are named res<digit>.conv<digit>. Ten are expected.
        const QStringList residual = r.err.filter(QRegularExpression("^profile: res\\d\\.conv\\d "));
        ASSERT_EQ(residual.size(), 10) << name;
        // Only the first case, with no variables, runs on the tiles.
        const bool tiles = c.env.isEmpty();
        // With tiles the first residual convolution is left out here and checked below, because it
        // runs its Winograd products split on the tiles.
        for (const QString& line : residual.mid(tiles ? 1 : 0))
            EXPECT_TRUE(line.contains(QLatin1String(c.residual))) << name << ": " << line.toStdString();
        if (tiles) {
            EXPECT_TRUE(residual[0].contains("winograd, amx bf16 tiles, split")) << residual[0].toStdString();
        }
        // Every row of the table names a strided kernel, so conv2 is checked in each case.
        if (c.strided) {
            const QStringList conv2 = r.err.filter(QRegularExpression("^profile: conv2 "));
            ASSERT_EQ(conv2.size(), 1) << name;
            EXPECT_TRUE(conv2[0].contains(QLatin1String(c.strided)))
                << name << ": " << conv2[0].toStdString();
        }
        // conv1 and conv4 are the two layers the table's last column names.
        const QStringList nine = r.err.filter(QRegularExpression("^profile: conv[14] "));
        ASSERT_EQ(nine.size(), 2) << name;
        for (const QString& line : nine)
            EXPECT_TRUE(line.contains(QLatin1String(c.nine))) << name << ": " << line.toStdString();
    }
}

// A runner that reads the result back at once asks for it stored: the same pixels, each row
// in the file as it is (unfiltered, not compressed); without the variable rows are filtered.
TEST_F(GenTool, StoresThePngWhenAsked) {
    const QString in = kanvo::test::writePicture(path("s.png"), 64, 48);
    const struct {
        const char* value;
        bool stored;
    } cases[] = {{"1", true}, {"0", false}, {nullptr, false}};
    // first keeps the first run's picture. All three runs must give the same pixels, so storing
    // changes only the file's encoding.
    QImage first;
    for (const auto& c : cases) {
        const QString out = path("s_out.png");
        const QStringList env =
            c.value ? QStringList{QStringLiteral("KANVO_GEN_PNG_STORED=") + c.value} : QStringList{};
        const ToolRun r = runGen(genArgs(model_, out, in, false), env);
        ASSERT_EQ(r.exitCode, 0) << r.err.join('\n').toStdString();
        // RGB888 packs each row as 3 bytes per pixel, so a scan line is exactly 64 * 3 bytes to
        // search for.
        const QImage picture = QImage(out).convertToFormat(QImage::Format_RGB888);
        if (first.isNull()) first = picture;
        EXPECT_EQ(picture, first) << (c.value ? c.value : "unset");
        QFile file(out);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // An unfiltered PNG row is filter type 0 followed by its raw bytes. The row can be found
        // verbatim in the file only if it was stored neither filtered nor compressed.
        const QByteArray row =
            QByteArray(1, '\0') + QByteArray(reinterpret_cast<const char*>(picture.constScanLine(1)), 64 * 3);
        EXPECT_EQ(file.readAll().contains(row), c.stored) << (c.value ? c.value : "unset");
    }
}

// As a movie frame is: the result replaces the picture it was made from, also when it is
// asked for as a scratch file (swapped in by an exchange of names).
TEST_F(GenTool, OverwritesItsInputInPlace) {
    // Runs once with the default writer and once with the stored-PNG one, which swaps in a scratch
    // file by exchanging names.
    for (const QStringList& env : {QStringList{}, QStringList{QStringLiteral("KANVO_GEN_PNG_STORED=1")}}) {
        // The frame is rewritten each time, so each run starts from a fresh picture.
        const QString frame = kanvo::test::writePicture(path("Anything.png"), 40, 30);
        const QImage before(frame);
        const ToolRun r = runGen(genArgs(model_, frame, frame, false), env);
        ASSERT_EQ(r.exitCode, 0) << r.err.join('\n').toStdString();
        const QImage after(frame);
        EXPECT_EQ(after.size(), QSize(40, 30));
        // The pixels must differ from the original, proving the stylized result replaced the input
        // file.
        EXPECT_NE(after.convertToFormat(QImage::Format_RGB888), before.convertToFormat(QImage::Format_RGB888))
            << env.join(' ').toStdString();
        // Neither writer may leave its temporary file behind.
        EXPECT_TRUE(leftovers().isEmpty()) << env.join(' ').toStdString();
    }
}

TEST_F(GenTool, ReadsGreyPaletteSixteenBitAndAlphaPictures) {
    QImage rgba(32, 32, QImage::Format_RGBA64);
    // A 16-bit RGBA picture that is fully transparent, with colour values kept under a zero alpha.
    rgba.fill(QColor::fromRgba64(60000, 1000, 30000, 0));
    const QImage grey =
        QImage(kanvo::test::writePicture(path("g.png"), 24, 20)).convertToFormat(QImage::Format_Grayscale8);
    const QImage palette = grey.convertToFormat(QImage::Format_Indexed8);
    ASSERT_TRUE(rgba.save(path("rgba16.png")));
    ASSERT_TRUE(grey.save(path("grey.png")));
    ASSERT_TRUE(palette.save(path("palette.bmp")));
    // Each unusual layout must give a readable output picture.
    for (const char* name : {"rgba16.png", "grey.png", "palette.bmp"}) {
        const ToolRun r = runGen(genArgs(model_, path("o.png"), path(name), false));
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err.join('\n').toStdString();
        EXPECT_FALSE(QImage(path("o.png")).isNull()) << name;
    }
}

// The formats but PNG come from the module beside the executable: a copy of gen without it
// still runs PNG pictures, and says what is missing for the others.
TEST_F(GenTool, RunsPngWithoutThePictureModuleAndNamesItForOtherFormats) {
    const QString alone = path("alone");
    ASSERT_TRUE(QDir().mkpath(alone));
    // Only the executable is copied, so the picture module normally found beside it is absent from
    // this folder.
    ASSERT_TRUE(QFile::copy(QStringLiteral(GEN_EXECUTABLE), alone + "/gen"));
    const QImage picture(kanvo::test::writePicture(path("in.png"), 40, 30));
    ASSERT_TRUE(picture.save(path("in.bmp")));
    const ToolRun png = runGen(genArgs(model_, path("o.png"), path("in.png"), false), {}, alone + "/gen");
    EXPECT_EQ(png.exitCode, 0) << png.err.join('\n').toStdString();
    EXPECT_FALSE(QImage(path("o.png")).isNull());
    // A non-PNG output or a non-PNG input each needs the module. Both must fail with one error
    // line naming its expected path, and leave no output.
    for (const auto& [output, input] : {std::pair{"o.bmp", "in.png"}, std::pair{"o2.png", "in.bmp"}}) {
        const ToolRun r = runGen(genArgs(model_, path(output), path(input), false), {}, alone + "/gen");
        EXPECT_EQ(r.exitCode, 1) << input;
        ASSERT_EQ(r.err.size(), 1) << r.err.join('\n').toStdString();
        EXPECT_TRUE(
            r.err[0].startsWith("error: cannot load the picture module " + alone + "/gen-pictures.so"))
            << r.err[0].toStdString();
        EXPECT_FALSE(QFile::exists(path(output))) << output;
    }
}

TEST_F(GenTool, BadInputGivesOneErrorLineAndNoOutput) {
    kanvo::test::writeFile(path("empty.png"), {});
    kanvo::test::writeFile(path("text.jpg"), "no picture in here\n");
    // cut.png is the first half of a valid PNG, so its header reads but its data ends early.
    QFile::copy(kanvo::test::writePicture(path("full.png"), 64, 64), path("cut.png"));
    QFile cut(path("cut.png"));
    ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
    cut.resize(cut.size() / 2);
    cut.close();
    kanvo::test::writePicture(path("one.png"), 1, 1);
    kanvo::test::writePicture(path("three.png"), 3, 2);
    // A PNG declaring 30000 x 30000 pixels, with hardly any data behind the header.
    auto chunk = [](const char* type, const QByteArray& data) {
        const QByteArray body = QByteArray(type) + data;
        quint32 crc = 0xffffffffu;
        for (char ch : body) {
            crc ^= static_cast<quint8>(ch);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        crc = ~crc;
        // Writes a 32-bit value most significant byte first, as PNG lengths and CRCs are stored.
        auto be32 = [](quint32 v) {
            const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
            return QByteArray(b, 4);
        };
        return be32(static_cast<quint32>(data.size())) + body + be32(crc);
    };
    const QByteArray ihdr = QByteArray::fromHex("0000753000007530") + QByteArray::fromHex("0802000000");
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a") + chunk("IHDR", ihdr) +
                           chunk("IDAT", qCompress(QByteArray(100, '\0')).mid(4)) + chunk("IEND", {});
    kanvo::test::writeFile(path("huge.png"), png);
    // A JPEG whose frame header declares 30000 x 12000 pixels (a format the generic reader
    // decodes): refused from the header, before any decoding.
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImage(16, 16, QImage::Format_RGB32).save(&buffer, "JPEG");
    }
    // indexOf finds the first frame marker. ASSERT_GT also rejects -1 when Qt wrote no such
    // marker.
    const qsizetype sof = jpeg.indexOf(QByteArray::fromHex("ffc0"));
    ASSERT_GT(sof, 0);
    // Offset 5 skips the two marker bytes, the two length bytes and the precision byte, reaching
    // height and then width.
    jpeg.replace(sof + 5, 4, QByteArray::fromHex("2ee07530")); // height 12000, width 30000
    kanvo::test::writeFile(path("huge.jpg"), jpeg);
    kanvo::test::writePicture(path("three.bmp"), 3, 2);
    kanvo::test::writeFile(path("notzip.model"), "PK but not really a zip archive");
    const QString good = kanvo::test::writePicture(path("good.png"), 16, 16);

    // Each case must end normally with exit code 1, one stderr line starting "error: " that holds
    // the message, and nothing at the output path.
    const struct {
        const char* what;
        QString model, input, output;
        bool passphrase;
        const char* message;
    } cases[] = {
        {"missing input", model_, path("none.png"), path("o.png"), false, "no such file"},
        {"empty input", model_, path("empty.png"), path("o.png"), false, "empty"},
        {"non-picture", model_, path("text.jpg"), path("o.png"), false, "not a picture"},
        {"truncated", model_, path("cut.png"), path("o.png"), false, "cannot read picture"},
        {"1x1", model_, path("one.png"), path("o.png"), false, "1x1 pixels"},
        {"3x2", model_, path("three.png"), path("o.png"), false, "3x2 pixels"},
        {"30000x30000", model_, path("huge.png"), path("o.png"), false, "30000x30000 pixels; at most 300"},
        {"3x2 bmp", model_, path("three.bmp"), path("o.png"), false, "3x2 pixels"},
        {"30000x12000 jpeg", model_, path("huge.jpg"), path("o.png"), false,
         "30000x12000 pixels; at most 300"},
        {"model not a zip", path("notzip.model"), good, path("o.png"), false, "not a model archive"},
        {"missing model", path("none.npz"), good, path("o.png"), true, "no such file"},
        {"wrong pass phrase", encrypted_, good, path("o.png"), false, "encrypted and no pass phrase"},
        {"unwritable folder", model_, good, path("no/such/folder/o.png"), false, "output folder"},
        {"unknown extension", model_, good, path("o.gif"), false, ".gif"},
    };
    for (const auto& c : cases) {
        const ToolRun r = runGen(genArgs(c.model, c.output, c.input, c.passphrase));
        EXPECT_EQ(r.status, QProcess::NormalExit) << c.what;
        EXPECT_EQ(r.exitCode, 1) << c.what;
        // ASSERT stops the whole test at the first case that prints more or fewer than one error
        // line.
        ASSERT_EQ(r.err.size(), 1) << c.what << ": " << r.err.join('\n').toStdString();
        EXPECT_TRUE(r.err[0].startsWith("error: ")) << c.what;
        EXPECT_TRUE(r.err[0].contains(QLatin1String(c.message))) << c.what << ": " << r.err[0].toStdString();
        // Nothing may exist at the output path, not even a partial file.
        EXPECT_FALSE(QFileInfo::exists(c.output)) << c.what;
    }
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(GenTool, UsageErrorsExitWithTwo) {
    const QString in = kanvo::test::writePicture(path("in.png"), 8, 8);
    // Usage errors exit 2 where runtime errors exit 1. The cases are: no arguments, no input, an
    // unknown option, --model given the input with nothing after it, and -c with a plain .model
    // file.
    const QList<QStringList> cases = {
        {},
        {"--gpu", "gpu0", "--out", model_, "--model", path("o.png")},
        {"--gpu", "gpu0", "--out", model_, "--model", path("o.png"), "--verbose", in},
        {"--gpu", "gpu0", "--out", model_, "--model", in},
        {"-c", kPassphrase, "--gpu", "gpu0", "--out", model_, "--model", path("o.png"),
         in}, // .model takes none
    };
    for (const QStringList& args : cases) {
        const ToolRun r = runGen(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString();
        ASSERT_EQ(r.err.size(), 1);
        EXPECT_TRUE(r.err[0].startsWith("error: ")) << r.err[0].toStdString();
        EXPECT_TRUE(r.err[0].contains("usage: gen")) << r.err[0].toStdString();
    }
    // No case may have written the output it named.
    EXPECT_FALSE(QFileInfo::exists(path("o.png")));
    EXPECT_EQ(runGen({"--version"}).exitCode, 0);
    // value(0) yields an empty string when nothing was printed, so a silent --help fails the
    // comparison instead of crashing.
    EXPECT_EQ(runGen({"--help"}).out.value(0).left(10), QStringLiteral("usage: gen"));
}

TEST_F(GenTool, TakesThePassPhraseFromItsEnvironment) {
    const QString in = kanvo::test::writePicture(path("in.png"), 32, 24);
    const QString phrase = QStringLiteral("KANVO_GEN_PASSPHRASE=") + kPassphrase;
    const struct {
        const char* what;
        QString model;
        bool dashC;
        QStringList env;
        int exitCode;
    } cases[] = {
        {"environment only", encrypted_, false, {phrase}, 0},
        {"-c still works", encrypted_, true, {}, 0},
        {"-c wins over the environment", encrypted_, true, {"KANVO_GEN_PASSPHRASE=wrong"}, 0},
        {"wrong phrase in the environment", encrypted_, false, {"KANVO_GEN_PASSPHRASE=wrong"}, 1},
        {"a .model ignores the environment", model_, false, {phrase}, 0},
    };
    for (const auto& c : cases) {
        // Removed before each run so the existence check below belongs to this case alone.
        QFile::remove(path("o.png"));
        const ToolRun r = runGen(genArgs(c.model, path("o.png"), in, c.dashC), c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err.join('\n').toStdString();
        // An output exists exactly when the run succeeded.
        EXPECT_EQ(QFileInfo::exists(path("o.png")), c.exitCode == 0) << c.what;
    }
}

TEST_F(GenTool, StopLeavesThePreviousOutputAndNoTemporaryFile) {
    // The picture is large enough that the network is still running when the signal arrives.
    const QString in = kanvo::test::writePicture(path("big.png"), 1600, 1200);
    const QString out = kanvo::test::writeFile(path("out.jpg"), "previous result");
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) {
        QProcess p;
        p.start(QStringLiteral(GEN_EXECUTABLE), genArgs(model_, out, in, false));
        // Wait until the network runs; the temporary output is made only once it is done.
        QByteArray seen;
        // Reads stdout until conv1 shows up. Each wait gives up after 30 seconds without output,
        // which ends the loop.
        while (!seen.contains("conv1") && p.waitForReadyRead(30000))
            seen += p.readAllStandardOutput();
        ASSERT_TRUE(seen.contains("conv1")) << seen.toStdString();
        // Before the signal no temporary file exists yet.
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
        ::kill(static_cast<pid_t>(p.processId()), signo);
        ASSERT_TRUE(p.waitForFinished(5000));
        // Each of these signals ends the run with a nonzero code, an "error: " message, the
        // previous output intact and no temporary file.
        EXPECT_NE(p.exitCode(), 0);
        EXPECT_TRUE(p.readAllStandardError().startsWith("error: "));
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("previous result"));
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    }
}

// A crash signal removes the pending output like a stop, then ends the process as the
// crash it is (a handler still installed would be entered again and again).
TEST_F(GenTool, CrashSignalsEndTheRunAsACrash) {
    const QString in = kanvo::test::writePicture(path("big.png"), 1600, 1200);
    for (int signo : {SIGSEGV, SIGABRT}) {
        QProcess p;
        // The modifier runs in the child before exec. A zero core limit keeps the crash from
        // writing a core dump.
        p.setChildProcessModifier([] {
            const rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
        });
        p.start(QStringLiteral(GEN_EXECUTABLE), genArgs(model_, path("o.jpg"), in, false));
        QByteArray seen;
        while (!seen.contains("conv1") && p.waitForReadyRead(30000))
            seen += p.readAllStandardOutput();
        ASSERT_TRUE(seen.contains("conv1")) << seen.toStdString();
        ::kill(static_cast<pid_t>(p.processId()), signo);
        ASSERT_TRUE(p.waitForFinished(5000)) << signo;
        // CrashExit means the process died of the signal itself; a handler that exited normally
        // would not give it.
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << signo;
        EXPECT_FALSE(QFileInfo::exists(path("o.jpg")));
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    }
}

// A picture too large for the memory budget runs in bands, its layers' outputs in scratch
// files of a private folder in the user's cache folder that keep no name, even when the run
// is killed outright; the result is the whole-picture pass's.
TEST_F(GenTool, LargePicturesRunInBandsWithPrivateScratchFiles) {
    const QString in = kanvo::test::writePicture(path("big.png"), 400, 300);
    // The scratch folder lies under XDG_CACHE_HOME, which is pointed into the working folder.
    const QString cache = path("cache"), scratch = cache + "/kanvo";
    ASSERT_TRUE(QDir().mkpath(scratch));
    // The folder starts readable and searchable by others, so the check below shows gen closing
    // it.
    ASSERT_TRUE(QFile::setPermissions(scratch, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther));
    // A 1M memory budget forces the 400x300 picture into bands.
    const QStringList banded{"XDG_CACHE_HOME=" + cache, "KANVO_GEN_MEMORY=1M"};
    // The whole-picture run uses the same cache but the default budget, and must not band.
    const ToolRun whole = runGen(genArgs(model_, path("whole.png"), in, false), {"XDG_CACHE_HOME=" + cache});
    ASSERT_EQ(whole.exitCode, 0) << whole.err.join('\n').toStdString();
    EXPECT_FALSE(whole.out.join('\n').contains("banded pass"));
    const ToolRun r = runGen(genArgs(model_, path("bands.png"), in, false), banded);
    ASSERT_EQ(r.exitCode, 0) << r.err.join('\n').toStdString();
    // Progress keeps coming between the layers, every tenth of the work.
    EXPECT_EQ(r.out.filter(QRegularExpression("^banded pass [1-9]0% done$")).size(), 9)
        << r.out.join('\n').toStdString();
    // Banding must not change a single pixel.
    EXPECT_EQ(QImage(path("bands.png")), QImage(path("whole.png")));
    EXPECT_EQ(QFileInfo(scratch).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther), 0)
        << "this user's scratch folder is closed to others";
    // After a finished banded run the scratch folder holds nothing.
    EXPECT_TRUE(QDir(scratch).isEmpty());

    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const QString& kv : banded)
        e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(GEN_EXECUTABLE), genArgs(model_, path("killed.png"), in, false));
    QByteArray seen;
    while (!seen.contains("residual block 1 done") && p.waitForReadyRead(30000))
        seen += p.readAllStandardOutput();
    ASSERT_TRUE(seen.contains("residual block 1 done")) << seen.toStdString();
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_TRUE(QDir(scratch).isEmpty())
        << QDir(scratch).entryList(QDir::AllEntries | QDir::Hidden).join(' ').toStdString();

    // A disk that cannot hold the scratch files (here: a file size limit) is named with the
    // space needed.
    QProcess full;
    full.setProcessEnvironment(e);
    // Runs in the child before exec: a 64 KiB file size limit, with SIGXFSZ ignored so writes past
    // it fail with an error instead of killing the process.
    full.setChildProcessModifier([] {
        const rlimit small{64 << 10, 64 << 10};
        setrlimit(RLIMIT_FSIZE, &small);
        signal(SIGXFSZ, SIG_IGN);
    });
    full.start(QStringLiteral(GEN_EXECUTABLE), genArgs(model_, path("full.png"), in, false));
    ASSERT_TRUE(full.waitForFinished(60000));
    EXPECT_EQ(full.exitCode(), 1);
    const QString fullError = QString::fromUtf8(full.readAllStandardError());
    EXPECT_TRUE(fullError.startsWith("error: not enough free disk space for the scratch files in " + scratch))
        << fullError.toStdString();
    // The message gives both the space still needed and the free space, in MB or GB.
    EXPECT_TRUE(fullError.contains(QRegularExpression(" [0-9.]+ (MB|GB) more needed, [0-9.]+ (MB|GB) free")))
        << fullError.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("full.png")));

    // Each budget here is malformed or zero, and must stop the run with exit code 1 before any
    // output is made.
    for (const char* budget : {"lots", "0", "1.5G", "-1M"}) {
        const ToolRun bad = runGen(genArgs(model_, path("bad.png"), in, false),
                                   {"KANVO_GEN_MEMORY=" + QString::fromLatin1(budget)});
        EXPECT_EQ(bad.exitCode, 1) << budget;
        EXPECT_TRUE(bad.err.value(0).startsWith("error: KANVO_GEN_MEMORY must be"))
            << bad.err.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(path("bad.png")));
    }
}

namespace {
// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool processEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // With no stat file the process is gone entirely.
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself hold spaces and ')', so the last ')' is searched.
    // The state letter is two characters after it, and Z marks a zombie.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}
} // namespace

TEST_F(GenTool, EndsWithItsParentAndLeavesNothing) {
    const QString in = kanvo::test::writePicture(path("big.png"), 1600, 1200);
    const QString out = kanvo::test::writeFile(path("out.jpg"), "previous result");
    // A shell starts gen and prints its id; then the shell is killed outright.
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    // $0 is gen and $@ its arguments. The shell starts gen in the background with its output
    // logged, prints its process id from $! and waits.
    shell.start(QStringLiteral("/bin/sh"),
                QStringList{QStringLiteral("-c"),
                            QStringLiteral("\"$0\" \"$@\" > '%1' 2>&1 & echo $!; wait").arg(path("gen.log")),
                            QStringLiteral(GEN_EXECUTABLE)} +
                    genArgs(model_, out, in, false));
    ASSERT_TRUE(shell.waitForReadyRead(10000));
    // The shell's first line is gen's process id.
    const qint64 gen = shell.readLine().trimmed().toLongLong();
    ASSERT_GT(gen, 0);
    // Rereads the whole log on each call, so text written since the last call is seen.
    auto logSays = [&](const char* text) {
        QFile log(path("gen.log"));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
    };
    ASSERT_TRUE(kanvo::test::waitUntil([&] { return logSays("conv1"); }, std::chrono::seconds(30)));
    ::kill(static_cast<pid_t>(shell.processId()), SIGKILL);
    ASSERT_TRUE(shell.waitForFinished(5000));
    // processEnded also accepts a zombie, since nothing may reap the orphaned gen promptly.
    EXPECT_TRUE(kanvo::test::waitUntil([&] { return processEnded(gen); }, std::chrono::seconds(10)));
    EXPECT_TRUE(logSays("error: stopped"));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("previous result"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();

    // Started for a launcher that has already ended: it does not run at all.
    const ToolRun r = runGen(genArgs(model_, path("o.png"), in, false), {"KANVO_GEN_PARENT=999999999"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.value(0).contains("stopped")) << r.err.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("o.png")));

    // Started through a wrapper script for a launcher that is still there: it runs.
    QProcess wrapped;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // The named launcher is the test process, while gen's direct parent is the shell. gen follows
    // the named process, not its immediate parent.
    e.insert("KANVO_GEN_PARENT", QString::number(QCoreApplication::applicationPid()));
    wrapped.setProcessEnvironment(e);
    // The trailing "exit $?" keeps the shell alive as gen's parent instead of letting it replace
    // itself with gen.
    wrapped.start("/bin/sh", QStringList{"-c", "\"$0\" \"$@\"; exit $?", QStringLiteral(GEN_EXECUTABLE)} +
                                 genArgs(model_, path("w.png"), in, false));
    ASSERT_TRUE(wrapped.waitForFinished(120000));
    EXPECT_EQ(wrapped.exitCode(), 0) << wrapped.readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("w.png")));
}

// The exact path (KANVO_GEN_FP32=1) and each float path this processor can run stay within
// two grey levels of the reference pictures. The fast paths (the default, and bfloat16
// without the AMX tiles) hold their bound against the exact path on every shipped style:
// at most 0.1 % of the values more than two levels off, none more than eight.
TEST_F(GenTool, MatchesTheReferencePicturesAndHoldsTheFastPathsBound) {
    const QString models = kanvo::test::sharedPath("models"), data = kanvo::test::sharedPath("testdata");
    // Without the shared models and pictures the test is skipped, not failed.
    if (!QFileInfo::exists(models + "/udnie.npz") || !QFileInfo::exists(data + "/houses_320x240.png"))
        GTEST_SKIP() << "the shared models and reference pictures are not beside the project";
    const struct {
        const char* style;
        const char* input;
        const char* reference; // null: no reference picture, the fast paths' bound only
        bool passphrase;
    } cases[] = {
        {"udnie", "houses_320x240.png", "houses_320x240.udnie.png", true},
        {"mathura", "houses_320x240.png", "houses_320x240.mathura.png", false},
        {"wave", "houses_250x237.png", "houses_250x237.wave.png", true},
        {"la_muse", "houses_320x240.png", nullptr, false},
        {"matta", "houses_250x237.png", nullptr, false},
        {"rain_princess", "houses_320x240.png", nullptr, false},
        {"scream", "houses_250x237.png", nullptr, false},
        {"wreck", "houses_320x240.png", nullptr, false},
    };
    struct Difference {
        int worst = 0;
        double over2 = 0; // share of the values more than two levels off
    };
    // Compares RGB888 pictures byte by byte. Callers assert equal sizes first, so both scan lines
    // hold width * 3 bytes.
    auto difference = [](const QImage& a, const QImage& b) {
        Difference d;
        long long over = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int i = 0; i < a.width() * 3; ++i) {
                const int e = std::abs(a.constScanLine(y)[i] - b.constScanLine(y)[i]);
                d.worst = std::max(d.worst, e);
                over += e > 2;
            }
        // Divides by the total count of colour values, e.g. 320x240 gives 230400.
        d.over2 = static_cast<double>(over) / (3.0 * a.width() * a.height());
        return d;
    };
    // The first entry is the exact path; the others are held to the reference pictures as well.
    QList<QStringList> exactPaths = {{"KANVO_GEN_FP32=1"}, {"KANVO_GEN_ISA=plain"}};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        exactPaths << QStringList{"KANVO_GEN_ISA=avx2"};
    // The default path and, where it differs from it, bfloat16 without the tiles.
    QList<QStringList> fastPaths = {{}};
    // Bfloat16 without the tiles is tried only where the tiles exist; elsewhere it is the default
    // path already.
    if (kanvo::gen::amxUsable()) fastPaths << QStringList{"KANVO_GEN_NO_TILES=1"};
    auto run = [&](const auto& c, const QStringList& env) {
        // Every path writes to the same file named after the style, so each picture is read into
        // memory before the next run.
        const QString out = path(QString::fromLatin1(c.style) + ".png");
        const ToolRun r =
            runGen(genArgs(models + "/" + c.style + ".npz", out, data + "/" + c.input, c.passphrase), env);
        EXPECT_EQ(r.exitCode, 0) << r.err.join('\n').toStdString();
        return QImage(out).convertToFormat(QImage::Format_RGB888);
    };
    for (const auto& c : cases) {
        // The exact picture is made once per style, then serves both the reference check and the
        // fast paths' baseline.
        const QImage exact = run(c, exactPaths.front());
        ASSERT_FALSE(exact.isNull()) << c.style;
        if (c.reference) {
            const QImage want = QImage(data + "/" + c.reference).convertToFormat(QImage::Format_RGB888);
            for (const QStringList& env : exactPaths) {
                // The front entry reuses the picture already made instead of running again.
                const QImage got = env == exactPaths.front() ? exact : run(c, env);
                ASSERT_EQ(got.size(), want.size()) << c.style;
                EXPECT_LE(difference(got, want).worst, 2) << c.style << " " << env.join(' ').toStdString();
            }
        }
        for (const QStringList& env : fastPaths) {
            const QImage got = run(c, env);
            ASSERT_EQ(got.size(), exact.size()) << c.style;
            const Difference d = difference(got, exact);
            // Fast paths may stray up to eight levels on a few values, but at most 0.1 % may be
            // more than two levels off.
            EXPECT_LE(d.worst, 8) << c.style << " " << env.join(' ').toStdString();
            EXPECT_LE(d.over2, 0.001) << c.style << " " << env.join(' ').toStdString();
        }
    }
}
