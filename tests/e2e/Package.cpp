// SPDX-License-Identifier: GPL-3.0-or-later
#include "Package.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace kanvo;

// True only when both the style tool and the model maker exist as executables in the build tree.
// Tests call this first and skip otherwise, because the constructor copies and runs both.
bool TestPackage::haveTools() {
    return QFileInfo(test::buildPath("libexec/kanvo/gen")).isExecutable() &&
           QFileInfo(test::buildPath("tests/gen-mkmodel")).isExecutable();
}

// ok_ ends true only if every copy and every model maker succeeded. The && chains stop testing at
// the first failure.
TestPackage::TestPackage(const QStringList& styles) {
    const QString r = dir_.path();
    QDir().mkpath(r + "/bin");
    QDir().mkpath(QDir(r).filePath("libexec/kanvo"));
    QDir().mkpath(QDir(r).filePath("share/kanvo/models"));
    QDir().mkpath(home_.path() + "/Pictures");
    ok_ = QFile::copy(test::buildPath("bin/kanvo"), kanvo()) &&
          QFile::copy(test::buildPath("libexec/kanvo/gen"), QDir(r).filePath("libexec/kanvo/gen")) &&
          QFile::copy(test::buildPath("libexec/kanvo/gen-pictures.so"),
                      QDir(r).filePath("libexec/kanvo/gen-pictures.so")) &&
          QFile::copy(test::sourcePath("resources/Watermark.jpg"),
                      QDir(r).filePath("share/kanvo/Watermark.jpg"));
    // Gives the owner execute rights on the two programs the package starts, kanvo and gen, at
    // their new places.
    QFile::setPermissions(kanvo(), QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    QFile::setPermissions(QDir(r).filePath("libexec/kanvo/gen"),
                          QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    // Seeds count up from 1 in list order, so each style in one package gets a different seed and
    // the same list gives the same seeds.
    int seed = 1;
    for (const QString& s : styles) {
        // A name with a dot is used as the file name as it stands, so "udnie.npz" stays as it is
        // while "ink" becomes "ink.model".
        const QString file = s.contains('.') ? s : s + ".model";
        QProcess p;
        p.start(test::buildPath("tests/gen-mkmodel"),
                {"--seed", QString::number(seed++), QDir(r).filePath("share/kanvo/models/" + file)});
        // A model counts only if its maker ends normally with code 0 within 60 seconds. Once ok_
        // is false, later makers no longer affect it.
        ok_ = ok_ && p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
}

// Points HOME and the XDG config, data and cache folders into the private home, so runs keep to
// it. XDG_PICTURES_DIR is dropped so the test's own value never reaches them, and the offscreen
// platform needs no display.
QProcessEnvironment TestPackage::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home_.path());
    env.insert("XDG_CONFIG_HOME", home_.path() + "/.config");
    env.insert("XDG_DATA_HOME", QDir(home_.path()).filePath(".local/share"));
    env.insert("XDG_CACHE_HOME", home_.path() + "/.cache");
    env.remove("XDG_PICTURES_DIR");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// XDG_RUNTIME_DIR passes through unchanged from the system environment; if it is unset, the result
// is a relative path.
QString TestPackage::workingFolder() const {
    return QDir(environment().value("XDG_RUNTIME_DIR")).filePath("io.tessaloo.tempdirectory");
}

// On timeout the process is killed and reaped, and the result is -1; a crash also gives -1. Output
// is read only after the end, so all of it is buffered.
int TestPackage::run(const QStringList& args, QByteArray* out, QByteArray* err, int timeoutMs) const {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(kanvo(), args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Success needs exit code 0 within two minutes and a non-empty output file; "-y" overwrites an
// existing one.
bool makeMovie(const QString& path, const QStringList& extraArgs) {
    QProcess p;
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    args << extraArgs << path;
    p.start("ffmpeg", args);
    return p.waitForFinished(120000) && p.exitCode() == 0 && QFileInfo(path).size() > 0;
}

// Timeout and a non-zero exit both give an empty result, the same as a command that prints
// nothing.
QByteArray runTool(const QString& program, const QStringList& args, int timeoutMs) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs) || p.exitCode() != 0) return {};
    return p.readAllStandardOutput();
}
