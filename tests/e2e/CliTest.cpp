// SPDX-License-Identifier: GPL-3.0-or-later
#include "Package.h"

#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <gtest/gtest.h>

#include <signal.h>

using namespace kanvo;

namespace {

// Every test builds a package with the styles ink, moss and rust and gets its own work folder.
// Tests are skipped when the package tools are not built.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestPackage::haveTools()) GTEST_SKIP() << "gen or gen-mkmodel not built";
        pkg = std::make_unique<TestPackage>(QStringList{"ink", "moss", "rust"});
        ASSERT_TRUE(pkg->ok());
    }
    std::unique_ptr<TestPackage> pkg;
    QTemporaryDir work;
};

} // namespace

// Information options exit 0 with output on standard output. Usage errors exit 2, and each prints
// a line starting "kanvo: " on standard error.
TEST_F(Cli, ListHelpVersionAndUsageErrors) {
    QByteArray out, err;
    EXPECT_EQ(pkg->run({"--list-styles"}, &out), 0);
    EXPECT_EQ(out, "ink\nmoss\nrust\n");
    EXPECT_EQ(pkg->run({"--help"}, &out), 0);
    EXPECT_TRUE(out.startsWith("Usage: kanvo"));
    EXPECT_EQ(pkg->run({"--version"}, &out), 0);
    EXPECT_TRUE(out.startsWith("kanvo "));
    // The usage errors are an unknown option, --stylize or --style without a value, a negative
    // megapixel cap, --no-watermark or a file without --stylize, --style together with
    // --all-styles, strength 101, and --contact-sheet with no file.
    const QStringList bad[] = {{"--frobnicate"},
                               {"--stylize"},
                               {"--stylize", "a.jpg", "--style"},
                               {"--stylize", "a.jpg", "--max-megapixels", "-1"},
                               {"--no-watermark"},
                               {"stray.jpg", "--output-dir", "x"},
                               {"--stylize", "a.jpg", "--style", "ink", "--all-styles"},
                               {"--stylize", "a.jpg", "--strength", "101"},
                               {"--contact-sheet"}};
    for (const auto& args : bad) {
        EXPECT_EQ(pkg->run(args, &out, &err), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(err.contains("kanvo: ")) << err.toStdString();
    }
    // The out-of-range strength is run once more to check the whole wording, including the allowed
    // range and the rejected value.
    EXPECT_EQ(pkg->run({"--stylize", "a.jpg", "--strength", "101"}, &out, &err), 2);
    EXPECT_TRUE(err.startsWith("kanvo: --strength needs a whole number from 0 to 100, not '101'\n"))
        << err.toStdString();
    const QString pic = test::writePicture(work.path() + "/a.jpg", 32, 32);
    // An unknown style name is a usage error even when the file exists, and the message names the
    // style.
    EXPECT_EQ(pkg->run({"--stylize", pic, "--style", "nope"}, &out, &err), 2);
    EXPECT_TRUE(err.contains("nope"));
}

TEST_F(Cli, StylizesEachFileReportsProgressAndKeepsStoredSettings) {
    const QString a = test::writePicture(work.path() + "/a.jpg", 300, 200);
    const QString b = test::writePicture(work.path() + "/b.png", 64, 64);
    const QString outDir = QDir(work.path()).filePath("out");
    QByteArray out, err;
    // A 0.02 MP cap allows 20000 pixels, so the 300×200 (60000 pixel) picture must shrink; the cap
    // also appears in the result's name.
    ASSERT_EQ(pkg->run({"--stylize", a, b, "--style", "moss", "--max-megapixels", "0.02", "--no-watermark",
                        "--output-dir", outDir},
                       &out, &err),
              0)
        << err.toStdString();
    // Results are named "Kanvo - <input base name> - <style> <cap>MP" and keep the input's
    // extension.
    const QString oa = outDir + "/Kanvo - a - moss 0.02MP.jpg";
    const QString ob = outDir + "/Kanvo - b - moss 0.02MP.png";
    EXPECT_TRUE(QFileInfo(oa).isFile());
    EXPECT_TRUE(QFileInfo(ob).isFile());
    // Standard output holds exactly one result path per input, in input order.
    EXPECT_EQ(out, (oa + "\n" + ob + "\n").toUtf8());
    // Progress goes to standard error, giving an ETA and the file being worked on.
    EXPECT_TRUE(err.contains("ETA")) << err.toStdString();
    EXPECT_TRUE(err.contains("a.jpg")) << err.toStdString();
    EXPECT_LE(QImage(oa).width() * QImage(oa).height(), 20000);
    // One-run settings never reach the stored user defaults.
    QSettings stored(QDir(pkg->home()).filePath(".config/Kanvo/Kanvo.conf"), QSettings::IniFormat);
    EXPECT_FALSE(stored.contains("maxPixels"));
    EXPECT_FALSE(stored.contains("removeWatermarkChecked"));
    // With --output-dir given, nothing is written to the default Pictures/Kanvo folder.
    EXPECT_TRUE(QDir(QDir(pkg->pictures()).filePath("Kanvo")).entryList(QDir::Files).isEmpty());
}

// The command line needs no display and writes no stored settings: not even the first-run
// default the window stores.
TEST_F(Cli, RunsWithoutADisplayAndNeverWritesTheStoredSettings) {
    // Removing the display variables leaves Qt no display to reach, and every command must still
    // succeed.
    auto env = pkg->environment();
    for (auto v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(v);
    auto run = [&](const QStringList& args, QByteArray* out) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(pkg->kanvo(), args);
        EXPECT_TRUE(p.waitForFinished(60000));
        *out = p.readAllStandardOutput();
        return p.exitCode();
    };
    const QString conf = QDir(pkg->home()).filePath(".config/Kanvo/Kanvo.conf");
    QByteArray out;
    EXPECT_EQ(run({"--list-styles"}, &out), 0);
    EXPECT_EQ(out, "ink\nmoss\nrust\n");
    EXPECT_FALSE(QFileInfo::exists(conf));
    EXPECT_EQ(run({"-V"}, &out), 0);
    EXPECT_TRUE(out.startsWith("kanvo "));
    EXPECT_EQ(run({"-h"}, &out), 0);
    EXPECT_TRUE(out.contains("--style=NAME"));
    const QString pic = test::writePicture(work.path() + "/c.png", 32, 32);
    EXPECT_EQ(run({"--stylize", pic, "--style=rust"}, &out), 0);
    // By default, results go to Pictures/Kanvo, and the name carries 0.4MP.
    EXPECT_EQ(out, (QDir(pkg->pictures()).filePath("Kanvo/Kanvo - c - rust 0.4MP.png") + "\n").toUtf8());
    EXPECT_FALSE(QFileInfo::exists(conf));
    // Strength and kept colours name the result beside the plain one.
    EXPECT_EQ(run({"--stylize", pic, "--style=rust", "--strength", "60", "--keep-colours"}, &out), 0);
    EXPECT_EQ(
        out,
        (QDir(pkg->pictures()).filePath("Kanvo/Kanvo - c - rust 60% colours 0.4MP.png") + "\n").toUtf8());
    // The plain result from the previous run is still there, because the two names differ.
    EXPECT_TRUE(QFileInfo(QDir(pkg->pictures()).filePath("Kanvo/Kanvo - c - rust 0.4MP.png")).isFile());
    // The contact sheet draws its titles without a display too.
    const QString sheets = work.path() + "/sheets";
    EXPECT_EQ(run({"--contact-sheet", pic, "--output-dir", sheets}, &out), 0);
    const QString sheet = sheets + "/Kanvo - c - styles.jpg";
    EXPECT_EQ(out, (sheet + "\n").toUtf8());
    const QImage picture(sheet);
    EXPECT_GT(picture.width(), 2 * 240) << "the original and three styles, two tiles a row";
    EXPECT_FALSE(QFileInfo::exists(conf));
}

// A run in which some inputs fail exits 1 and names each failed file. The good input still gets a
// result for each of the three styles.
TEST_F(Cli, AllStylesAndFailuresGiveExitOne) {
    const QString a = test::writePicture(work.path() + "/a.png", 48, 48);
    const QString notPicture = test::writeFile(work.path() + "/fake.jpg", "text");
    QByteArray out, err;
    EXPECT_EQ(
        pkg->run({"--stylize", work.path() + "/missing.png", notPicture, a, "--all-styles"}, &out, &err), 1);
    EXPECT_TRUE(err.contains("missing.png")) << err.toStdString();
    EXPECT_TRUE(err.contains("fake.jpg")) << err.toStdString();
    for (auto s : {"ink", "moss", "rust"})
        EXPECT_TRUE(
            QFileInfo(QDir(pkg->pictures()).filePath(QStringLiteral("Kanvo/Kanvo - a - ") + s + " 0.4MP.png"))
                .isFile())
            << s;
}

// Inputs with the same base name get " (2)" and " (3)" added in input order. The differing sizes
// show which input each result came from.
TEST_F(Cli, SameNamedInputsGetDistinctResultsEachPrintedOnce) {
    const QString one = test::writePicture(QDir(work.path()).filePath("one/photo.png"), 40, 40);
    const QString two = test::writePicture(QDir(work.path()).filePath("two/photo.png"), 50, 30);
    const QString three = test::writePicture(QDir(work.path()).filePath("three/photo.png"), 30, 50);
    const QString outDir = QDir(work.path()).filePath("out");
    QByteArray out, err;
    ASSERT_EQ(pkg->run({"--stylize", one, two, three, "--style", "ink", "--output-dir", outDir}, &out, &err),
              0)
        << err.toStdString();
    // Progress counts files across the whole run.
    EXPECT_TRUE(err.contains("photo.png (file 3 of 3)")) << err.toStdString();
    const QString base = outDir + "/Kanvo - photo - ink 0.4MP";
    EXPECT_EQ(out, (base + ".png\n" + base + " (2).png\n" + base + " (3).png\n").toUtf8());
    EXPECT_EQ(QImage(base + ".png").size(), QSize(40, 40));
    EXPECT_EQ(QImage(base + " (2).png").size(), QSize(50, 30));
    EXPECT_EQ(QImage(base + " (3).png").size(), QSize(30, 50));
}

// Standard output is for result paths only; every diagnostic is a whole line on standard
// error. An output folder that cannot be made is a failed run (1), not a usage error (2).
TEST_F(Cli, StandardOutputCarriesOnlyResultPaths) {
    const QString a = test::writePicture(work.path() + "/a.png", 32, 32);
    QByteArray out, err;
    // Pictures is a file: the folder for the results cannot be made, and says so.
    ASSERT_TRUE(QDir(pkg->pictures()).removeRecursively());
    test::writeFile(pkg->pictures(), "not a folder");
    ASSERT_TRUE(QFileInfo(pkg->pictures()).isFile());
    EXPECT_EQ(pkg->run({"--stylize", a, "--style", "ink"}, &out, &err), 1);
    EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    EXPECT_TRUE(err.contains("couldnt create folder")) << err.toStdString();
    // Each diagnostic ends with a newline.
    EXPECT_TRUE(err.endsWith('\n'));
    // The plain file is removed before the next check.
    QFile::remove(pkg->pictures());

    const QString notAFolder = test::writeFile(work.path() + "/file.txt", "x");
    // An output folder beneath a plain file cannot be made, which is a failed run rather than a
    // usage error.
    EXPECT_EQ(pkg->run({"--stylize", a, "--style", "ink", "--output-dir", notAFolder + "/out"}, &out, &err),
              1);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(err.contains("output folder")) << err.toStdString();
}

TEST_F(Cli, StylizesAMovie) {
    const QString clip = work.path() + "/clip.mp4";
    // ffmpeg's test source at 8 frames a second for 1 s gives 8 frames, which is the count the
    // progress must show.
    ASSERT_TRUE(makeMovie(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=8:duration=1", "-c:v",
                                 "libx264", "-pix_fmt", "yuv420p"}));
    QByteArray out, err;
    ASSERT_EQ(pkg->run({"--stylize", clip, "--style", "ink"}, &out, &err), 0) << err.toStdString();
    // A movie result's name carries no megapixel part.
    const QString movie = QDir(pkg->pictures()).filePath("Kanvo/Kanvo - clip - ink.mp4");
    EXPECT_TRUE(QFileInfo(movie).isFile());
    EXPECT_TRUE(err.contains(" of 8 ")) << "the frame count: " << err.toStdString();
    // ffprobe confirms that the result is H.264 at the input's 64×48.
    EXPECT_EQ(
        QString::fromUtf8(runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=codec_name,width,height", "-of", "csv=p=0", movie}))
            .trimmed(),
        "h264,64,48");
}

// Half of a downloaded movie: the frames there are make the movie, and the run says the
// source was damaged and fails. A file with sound alone is refused and makes nothing.
TEST_F(Cli, DamagedAndSoundOnlyMoviesAreSaidSo) {
    const QString whole = work.path() + "/whole.mp4";
    // Key frames every half second, so that the first half of the file holds whole frames.
    ASSERT_TRUE(
        makeMovie(whole, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-c:v", "libx264",
                          "-g", "5", "-bf", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
    const QByteArray bytes = test::readFile(whole);
    // Only the first half of the bytes is kept.
    const QString half = test::writeFile(work.path() + "/half.mp4", bytes.left(bytes.size() / 2));
    const QString outDir = work.path() + "/out";
    QByteArray out, err;
    // The run exits 1 even though it prints and writes a movie made from the readable frames.
    EXPECT_EQ(pkg->run({"--stylize", half, "--style", "ink", "--output-dir", outDir}, &out, &err), 1);
    const QString movie = outDir + "/Kanvo - half - ink.mp4";
    EXPECT_EQ(out, (movie + "\n").toUtf8());
    EXPECT_TRUE(QFileInfo(movie).isFile());
    EXPECT_TRUE(err.contains(" of 30 frames could be read")) << err.toStdString();

    // Cut inside the first frame: nothing to make, and said in words.
    const QString stub = test::writeFile(work.path() + "/stub.mp4", bytes.left(bytes.size() / 8));
    EXPECT_EQ(pkg->run({"--stylize", stub, "--style", "ink", "--output-dir", outDir}, &out, &err), 1);
    EXPECT_TRUE(err.contains("no frame of the movie's video could be read")) << err.toStdString();

    const QString sound = work.path() + "/sound.mp4";
    // This file holds a sine tone and no video stream.
    ASSERT_TRUE(makeMovie(sound, {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}));
    EXPECT_EQ(pkg->run({"--stylize", sound, "--style", "ink", "--output-dir", outDir}, &out, &err), 1);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(err.contains("no video")) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(outDir + "/Kanvo - sound - ink.mp4"));
}

// Ctrl-C, termination and a closed terminal stop the run alike.
TEST_F(Cli, InterruptStopsTheToolAndLeavesNoOutput) {
    // A large picture with a 4 MP cap keeps the run going long enough for the signal to arrive
    // mid-job.
    const QString big = test::writePicture(work.path() + "/big.png", 2400, 1600);
    for (int sig : {SIGINT, SIGHUP}) {
        QProcess p;
        p.setProcessEnvironment(pkg->environment());
        p.start(pkg->kanvo(), {"--stylize", big, "--style", "ink", "--max-megapixels", "4"});
        ASSERT_TRUE(p.waitForStarted());
        // Wait until gen runs (its first stage line moves the progress to a tenth or more).
        QByteArray err;
        // The input's name on standard error shows that the job has started; the wait is given up
        // after 60 s.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                p.waitForReadyRead(50);
                err += p.readAllStandardError();
                return err.contains("big.png");
            },
            std::chrono::seconds(60)))
            << err.toStdString();
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(10000)) << sig;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << sig;
        // Both signals end in a normal exit with code 130, so the tool handles the signal itself
        // rather than being killed by it.
        EXPECT_EQ(p.exitCode(), 130) << sig;
        // Hidden files are listed as well, so a partial hidden file would also fail this check.
        EXPECT_TRUE(QDir(pkg->pictures() + "/Kanvo").entryList(QDir::Files | QDir::Hidden).isEmpty()) << sig;
        // The stopped job's working folder went with it.
        const QString working = pkg->workingFolder();
        EXPECT_TRUE(QDir(working).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << sig;
    }
}

// A style's file name is outside input: the shell completion offers it as a word and never
// runs it, and a name with a control character is not listed at all.
TEST_F(Cli, StyleNamesAreOnlyEverWords) {
    // The package's bash completion script is checked against style files whose names contain
    // command substitutions and a newline. Touching PWNED in the work folder would show that a
    // name was run.
    const QString completion = test::sourcePath("packaging/kanvo.bash-completion");
    const QString bashCompletion = "/usr/share/bash-completion/bash_completion";
    if (!QFileInfo(bashCompletion).isFile()) GTEST_SKIP() << "bash-completion is not installed";
    const QString userStyles = QDir(pkg->home()).filePath(".local/share/kanvo/models");
    ASSERT_TRUE(QDir().mkpath(userStyles));
    const QString ink = QDir(pkg->root()).filePath("share/kanvo/models/ink.model");
    for (const QString name : {"$(touch PWNED).model", "`touch PWNED2`.model", "two\nlines.model"})
        ASSERT_TRUE(QFile::copy(ink, userStyles + "/" + name)) << name.toStdString();

    QByteArray out, err;
    EXPECT_EQ(pkg->run({"--list-styles"}, &out, &err), 0);
    // The names are printed as they are, the name with a newline is left out, and a single warning
    // line names the control character.
    EXPECT_EQ(out, "ink\nmoss\nrust\n$(touch PWNED)\n`touch PWNED2`\n");
    EXPECT_TRUE(err.contains("control character")) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();

    // The words bash hands the completion (the last is being completed), the line as typed
    // after the program's name, and the completions expected, one a line.
    const struct {
        QStringList words;
        QString line;
        QString expected;
    } cases[] = {
        {{"--style", ""}, "--style ", "ink\nmoss\nrust\n\\$\\(touch\\ PWNED\\)\n\\`touch\\ PWNED2\\`\n"},
        {{"--style", "ru"}, "--style ru", "rust\n"},
        {{"--style", "=", ""}, "--style=", "ink\nmoss\nrust\n\\$\\(touch\\ PWNED\\)\n\\`touch\\ PWNED2\\`\n"},
        {{"--style", "=", "m"}, "--style=m", "moss\n"},
    };
    for (const auto& c : cases) {
        // The program's own word comes first, taken from $KANVO. The others are single-quoted so
        // the script passes them through as given.
        QStringList quoted{"\"$KANVO\""};
        for (const QString& w : c.words)
            quoted << "'" + w + "'";
        // The script sources both completion files, sets COMP_* as bash would, then calls _kanvo
        // with the command, the current word and the previous word, and prints COMPREPLY one word
        // a line. COMP_CWORD is words.size() because the program name sits at index 0. For
        // {"--style", "ru"}, index 2 holds "ru".
        const QString script = QStringLiteral("source '%1'; source '%2';"
                                              "COMP_WORDS=(%3); COMP_CWORD=%4;"
                                              "COMP_LINE=\"$KANVO %5\"; COMP_POINT=${#COMP_LINE};"
                                              "_kanvo \"$KANVO\" \"${COMP_WORDS[COMP_CWORD]}\" "
                                              "\"${COMP_WORDS[COMP_CWORD-1]}\";"
                                              "printf '%s\\n' \"${COMPREPLY[@]}\"")
                                   .arg(bashCompletion, completion, quoted.join(' '))
                                   .arg(c.words.size())
                                   .arg(c.line);
        QProcess bash;
        QProcessEnvironment env = pkg->environment();
        env.insert("KANVO", pkg->kanvo());
        bash.setProcessEnvironment(env);
        // The work folder is the current directory, so any name that ran would create PWNED in it.
        bash.setWorkingDirectory(work.path());
        bash.start("bash", {"--norc", "--noprofile", "-c", script});
        ASSERT_TRUE(bash.waitForFinished(30000));
        EXPECT_EQ(QString::fromUtf8(bash.readAllStandardOutput()), c.expected)
            << c.words.join(' ').toStdString() << "\n"
            << bash.readAllStandardError().toStdString();
        EXPECT_FALSE(QFileInfo::exists(work.path() + "/PWNED"));
        EXPECT_FALSE(QFileInfo::exists(work.path() + "/PWNED2"));
    }
}

// What a picture is made of beyond its colours, and what is wrong with a file, is said of
// the user's own file.
TEST_F(Cli, TransparencyIsKeptAndProblemsNameTheUsersFile) {
    // The left half is fully transparent and the right half is opaque. The result must keep that
    // alpha: 0 at x=5 and 255 at x=60.
    QImage half(64, 48, QImage::Format_ARGB32);
    half.fill(Qt::transparent);
    for (int y = 0; y < 48; ++y)
        for (int x = 32; x < 64; ++x)
            half.setPixel(x, y, qRgba(200, 80, 40, 255));
    const QString png = work.path() + "/half.png";
    ASSERT_TRUE(half.save(png));
    const QString outDir = work.path() + "/out";
    QByteArray out, err;
    ASSERT_EQ(pkg->run({"--stylize", png, "--style", "ink", "--output-dir", outDir}, &out, &err), 0)
        << err.toStdString();
    const QImage made(outDir + "/Kanvo - half - ink 0.4MP.png");
    ASSERT_EQ(made.size(), QSize(64, 48));
    EXPECT_TRUE(made.hasAlphaChannel());
    EXPECT_EQ(qAlpha(made.pixel(5, 24)), 0);
    EXPECT_EQ(qAlpha(made.pixel(60, 24)), 255);

    // A 2×3 picture is refused. The message gives the user's file name and its size, and never the
    // working folder.
    const QString tiny = test::writePicture(work.path() + "/tiny.png", 2, 3);
    EXPECT_EQ(pkg->run({"--stylize", tiny, "--style", "ink", "--output-dir", outDir}, &out, &err), 1);
    EXPECT_TRUE(err.contains("tiny.png is 2\u00d73 pixels")) << err.toStdString();
    EXPECT_FALSE(err.contains(pkg->workingFolder().toUtf8())) << err.toStdString();

    const QString missing = work.path() + "/missing.jpg";
    EXPECT_EQ(pkg->run({"--stylize", missing, "--style", "ink"}, &out, &err), 1);
    // A missing file produces exactly this one line.
    EXPECT_EQ(err, ("kanvo: " + missing + " does not exist\n").toUtf8());
}

// Installs the build into a temporary prefix and checks the installed files. The installed program
// is then run with a fresh HOME, and its list of styles must equal the .npz models it ships, in
// name order.
TEST(Install, InstalledPackageListsItsStyles) {
    if (!TestPackage::haveTools()) GTEST_SKIP() << "gen not built";
    QTemporaryDir prefix;
    const QByteArray log =
        runTool("cmake", {"--install", test::buildPath(""), "--prefix", prefix.path()}, 300000);
    ASSERT_FALSE(log.isEmpty());
    for (auto f : {"bin/kanvo", "libexec/kanvo/gen", "libexec/kanvo/gen-pictures.so",
                   "share/kanvo/Watermark.jpg", "share/kanvo/ShutterClick.mp3",
                   "share/applications/kanvo.desktop", "share/icons/hicolor/256x256/apps/kanvo.png"})
        EXPECT_TRUE(QFileInfo(prefix.path() + "/" + f).exists()) << f;
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    QTemporaryDir home;
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    p.setProcessEnvironment(env);
    p.start(QDir(prefix.path()).filePath("bin/kanvo"), {"--list-styles"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    const QStringList shipped = QDir(QDir(prefix.path()).filePath("share/kanvo/models"))
                                    .entryList({"*.npz"}, QDir::Files, QDir::Name);
    QStringList expected;
    for (const auto& f : shipped)
        expected << QFileInfo(f).completeBaseName();
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts), expected);
}
