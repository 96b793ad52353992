// SPDX-License-Identifier: GPL-3.0-or-later
#include "Package.h"

#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

using namespace kanvo;

namespace {

// Outcome of one tool: code stays -1 when the tool cannot start, times out or crashes.
struct ToolRun {
    int code = -1;
    QString output; // standard output and error together
};

ToolRun run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {},
            int timeoutMs = 300000) {
    QProcess p;
    // Merged channels put errors and output in one text, which the tests print on failure.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // An empty environment leaves the process with the test's own environment.
    if (!env.isEmpty()) p.setProcessEnvironment(env);
    p.start(program, args);
    ToolRun r;
    if (!p.waitForStarted(10000)) {
        r.output = program + ": cannot start";
        return r;
    }
    // The default of 300000 ms covers cpack; a tool still running then is killed and reaped so no
    // child outlives the test.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.output = program + ": timed out";
        return r;
    }
    r.output = QString::fromUtf8(p.readAll());
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

bool haveProgram(const QString& name) {
    // command -v under sh exits 0 only when the name is found on the PATH or is a shell builtin.
    return run("sh", {"-c", "command -v " + name}).code == 0;
}

QString field(const QString& deb, const QString& name) {
    // dpkg-deb -f prints one control field of the package; trimming removes the trailing newline
    // so fields compare as plain strings.
    return run("dpkg-deb", {"-f", deb, name}).output.trimmed();
}

} // namespace

// The two Debian packages as a user installs them (made once by cpack: it takes a while):
// clean for lintian and the desktop validators where they are installed, depending on the
// runtime packages, and the unpacked kanvo stylizes a picture with its own gen and lists the
// package's styles together with a style of the user's own.
TEST(DebianPackages, BuildLintValidateStylizeAndListUserStyles) {
    if (!TestPackage::haveTools()) GTEST_SKIP() << "gen or gen-mkmodel not built";
    for (auto tool : {"cpack", "dpkg-deb"})
        if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    // Missing validators only turn the lint and validation steps off, while missing cpack or
    // dpkg-deb skips the whole test.
    bool validators = true;
    for (auto tool : {"lintian", "desktop-file-validate", "appstreamcli"})
        if (!haveProgram(tool)) {
            std::printf("%s is not installed (scripts/setup.sh --test): the packages are not linted\n", tool);
            validators = false;
        }

    QTemporaryDir out;
    const ToolRun cpack =
        run("cpack", {"-G", "DEB", "--config", test::buildPath("CPackConfig.cmake"), "-B", out.path()});
    ASSERT_EQ(cpack.code, 0) << cpack.output.toStdString();
    // one returns a full path only when exactly one file matches, so none or several both fail the
    // check that follows.
    auto one = [&](const QString& pattern) {
        const QStringList found = QDir(out.path()).entryList({pattern}, QDir::Files);
        return found.size() == 1 ? out.path() + "/" + found.first() : QString();
    };
    const QString app = one("kanvo_*.deb"), styles = one("kanvo-styles_*_all.deb");
    ASSERT_FALSE(app.isEmpty()) << QDir(out.path()).entryList().join(' ').toStdString();
    ASSERT_FALSE(styles.isEmpty()) << QDir(out.path()).entryList().join(' ').toStdString();
    EXPECT_FALSE(one("kanvo-dbgsym_*.ddeb").isEmpty()) << "no debug symbols package";

    // The app package is built per architecture while the styles package is architecture all, and
    // the app names kanvo-styles in Recommends.
    EXPECT_NE(field(app, "Architecture"), "all");
    EXPECT_TRUE(field(app, "Recommends").contains("kanvo-styles"));
    EXPECT_EQ(field(styles, "Architecture"), "all");
    // More than two newlines in Description means a long description follows the summary line.
    EXPECT_GT(field(app, "Description").count('\n'), 2) << "no extended description";
    const QString depends = field(app, "Depends");
    for (auto lib :
         {"libqt6widgets6", "libavformat59", "libopenblas0", "libzip4", "gstreamer1.0-plugins-base"})
        EXPECT_TRUE(depends.contains(lib)) << lib;

    if (validators) {
        // No lintian errors; the hardening and stripping it checks must hold too.
        const ToolRun lint = run("lintian", {"--fail-on", "error", "--tag-display-limit", "0", app, styles});
        // --fail-on error makes the exit code reflect errors only; other problems are caught by
        // searching the full output for the listed tag prefixes, which the display limit of 0
        // keeps unshortened.
        EXPECT_EQ(lint.code, 0) << lint.output.toStdString();
        for (auto tag : {"hardening-no-", "unstripped-binary", "no-copyright-file", "no-changelog",
                         "no-manual-page", "arch-dep-package-has-big-usr-share"})
            EXPECT_FALSE(lint.output.contains(tag)) << tag << "\n" << lint.output.toStdString();
    }

    const QString root = out.path() + "/root";
    // Both packages are unpacked into one root so the tree looks like an install of both.
    ASSERT_EQ(run("dpkg-deb", {"-x", app, root}).code, 0);
    ASSERT_EQ(run("dpkg-deb", {"-x", styles, root}).code, 0);
    for (auto f :
         {"usr/bin/kanvo", "usr/libexec/kanvo/gen", "usr/libexec/kanvo/gen-pictures.so",
          "usr/share/man/man1/kanvo.1.gz", "usr/share/bash-completion/completions/kanvo",
          "usr/share/doc/kanvo/copyright", "usr/share/doc/kanvo/changelog.Debian.gz",
          "usr/share/doc/kanvo-styles/copyright", "usr/share/kanvo/style-credits.txt",
          "usr/share/icons/hicolor/scalable/apps/kanvo.svg", "usr/share/icons/hicolor/48x48/apps/kanvo.png",
          "usr/share/icons/hicolor/64x64/apps/kanvo.png", "usr/share/icons/hicolor/128x128/apps/kanvo.png",
          "usr/share/icons/hicolor/256x256/apps/kanvo.png"})
        EXPECT_TRUE(QFileInfo(root + "/" + f).isFile()) << f;

    EXPECT_TRUE(QFileInfo(QDir(root).filePath("usr/bin/kanvo")).isExecutable());
    EXPECT_TRUE(QFileInfo(QDir(root).filePath("usr/libexec/kanvo/gen")).isExecutable());
    EXPECT_TRUE(QFileInfo(QDir(root).filePath("usr/share/applications/kanvo.desktop")).isFile());
    if (validators) {
        const ToolRun desktop =
            run("desktop-file-validate", {QDir(root).filePath("usr/share/applications/kanvo.desktop")});
        EXPECT_EQ(desktop.code, 0) << desktop.output.toStdString();
        EXPECT_FALSE(desktop.output.contains("error")) << desktop.output.toStdString();
        const ToolRun metainfo =
            run("appstreamcli", {"validate", "--no-net",
                                 QDir(root).filePath("usr/share/metainfo/io.tessaloo.Kanvo.metainfo.xml")});
        EXPECT_EQ(metainfo.code, 0) << metainfo.output.toStdString();
    }

    // The styles package holds every style the build tree has.
    const QStringList built =
        QDir(test::buildPath("share/kanvo/models")).entryList({"*.npz"}, QDir::Files, QDir::Name);
    // Both listings are sorted by name, so the comparison needs the same set of .npz files in both
    // folders.
    const QStringList shipped =
        QDir(QDir(root).filePath("usr/share/kanvo/models")).entryList({"*.npz"}, QDir::Files, QDir::Name);
    EXPECT_EQ(shipped, built);

    // A user style with a package style's name takes its place; a new one comes last.
    QTemporaryDir home;
    const QString userModels = QDir(home.path()).filePath("data/kanvo/models");
    QDir().mkpath(userModels);
    QStringList expected;
    for (const QString& f : shipped)
        expected << QFileInfo(f).completeBaseName();
    QStringList userStyles{"zz_mine"};
    // The user style named like the first package style takes its place in the listing, so the
    // expected list is the package names followed by zz_mine alone.
    if (!expected.isEmpty()) userStyles << expected.first(); // replaces the first package style
    int seed = 1;
    for (const QString& name : userStyles) {
        // gen-mkmodel makes each user model with its own seed, 1 then 2, so the two differ.
        const ToolRun made = run(test::buildPath("tests/gen-mkmodel"),
                                 {"--seed", QString::number(seed++), userModels + "/" + name + ".model"});
        ASSERT_EQ(made.code, 0) << made.output.toStdString();
    }
    expected << "zz_mine";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and the XDG folders point into the temporary home, so the run finds the user models
    // under data/kanvo/models and writes its output there instead of the real home.
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    QProcess list;
    list.setProcessEnvironment(env);
    list.start(QDir(root).filePath("usr/bin/kanvo"), {"--list-styles"});
    ASSERT_TRUE(list.waitForFinished(30000));
    EXPECT_EQ(list.exitCode(), 0) << list.readAllStandardError().toStdString();
    // Empty lines are dropped, so the listing must be exactly one style name per line in the
    // expected order.
    EXPECT_EQ(QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts), expected);

    // The unpacked kanvo stylizes a picture with its own gen, a user style taking part.
    const QString pic = test::writePicture(QDir(home.path()).filePath("cat.png"), 64, 64);
    QProcess stylize;
    stylize.setProcessEnvironment(env);
    stylize.start(QDir(root).filePath("usr/bin/kanvo"), {"--stylize", pic, "--style", "zz_mine"});
    ASSERT_TRUE(stylize.waitForFinished(60000));
    EXPECT_EQ(stylize.exitCode(), 0) << stylize.readAllStandardError().toStdString();
    // With no --output-dir the result is expected under Pictures/Kanvo in the temporary home.
    EXPECT_TRUE(
        QFileInfo(QDir(home.path()).filePath("Pictures/Kanvo/Kanvo - cat - zz_mine 0.4MP.png")).isFile());
}
