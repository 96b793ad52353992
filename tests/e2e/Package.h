// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private application package for end-to-end tests: the real kanvo and gen from the
// build tree, the real watermark, and tiny random-weight styles made by gen-mkmodel.
class TestPackage {
public:
    // Makes the package with styles of these names (".model" files unless the name ends in .npz).
    explicit TestPackage(const QStringList& styles);
    bool ok() const { return ok_; }
    QString root() const { return dir_.path(); }
    QString kanvo() const { return QDir(dir_.path()).filePath("bin/kanvo"); }
    QString home() const { return home_.path(); }
    QString pictures() const { return home_.path() + "/Pictures"; }

    // Runs the packaged kanvo with a private HOME; returns exit code, with output in *out / *err.
    int run(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
            int timeoutMs = 120000) const;
    QProcessEnvironment environment() const;
    // The private working folder of the runs (inside their runtime folder).
    QString workingFolder() const;

    static bool haveTools(); // gen and gen-mkmodel were built

private:
    QTemporaryDir dir_;
    QTemporaryDir home_;
    bool ok_ = false;
};

// Makes a small test movie with FFmpeg's lavfi sources; returns success.
bool makeMovie(const QString& path, const QStringList& extraArgs);
// Runs a command and returns its standard output (empty on failure).
QByteArray runTool(const QString& program, const QStringList& args, int timeoutMs = 120000);
