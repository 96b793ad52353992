// SPDX-License-Identifier: GPL-3.0-or-later
#include "Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace kanvo {
namespace {
// Guards the override root below, so root() and setRoot() can be called from different threads.
std::mutex rootMutex;
QString& overrideRoot() {
    static QString r;
    return r;
}

// Control characters here are the code points below 0x20 (tab, newline and the like) and DEL 0x7f;
// "a\nb.npz" has one, "café.npz" has none.
bool hasControlCharacter(const QString& name) {
    return std::any_of(name.begin(), name.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// A style whose file name holds a newline or another control character would show as a
// broken entry and spill over lines of output that list names or paths one a line: it is
// left out, and said so once per file on standard error.
bool listableStyleFile(const QFileInfo& fi) {
    if (!hasControlCharacter(fi.fileName())) return true;
    // The warned set is shared by every caller and keyed by absolute path, so the same bad name in
    // two folders warns once for each folder; the lock is taken only when a bad name is met.
    static std::mutex warnedMutex;
    static QSet<QString> warned;
    std::lock_guard lock(warnedMutex);
    if (!warned.contains(fi.absoluteFilePath())) {
        warned.insert(fi.absoluteFilePath());
        // Each control character becomes '?', so the warning itself stays on one line of standard
        // error.
        QString shown = fi.fileName();
        for (QChar& c : shown)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
        std::fprintf(stderr,
                     "kanvo: the style file \"%s\" in %s is left out: its name holds a control character\n",
                     qPrintable(shown), qPrintable(fi.absolutePath()));
        std::fflush(stderr);
    }
    return false;
}
} // namespace

QString Bundle::root() {
    {
        std::lock_guard lock(rootMutex);
        // A non-empty override wins; setRoot("") empties it and brings back the executable-based
        // lookup below.
        if (!overrideRoot().isEmpty()) return overrideRoot();
    }
    std::error_code ec;
    // /proc/self/exe names the running executable; when it cannot be read, Qt's application folder
    // is used instead.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const QString exeDir =
        ec ? QCoreApplication::applicationDirPath() : QString::fromStdString(exe.parent_path().string());
    // The root is the parent of the executable's folder: /opt/kanvo/bin/kanvo gives /opt/kanvo
    // once cleanPath folds the "/..".
    return QDir::cleanPath(exeDir + QStringLiteral("/.."));
}

void Bundle::setRoot(const QString& root) {
    std::lock_guard lock(rootMutex);
    overrideRoot() = root;
}

QString Bundle::resourcePath() {
    return root() + QStringLiteral("/share/kanvo");
}

// Builds <resourcePath>[/subfolder]/name[.type], e.g. ("Watermark", "jpg") gives
// <root>/share/kanvo/Watermark.jpg; a folder of that name also gives an empty result, since only a
// regular file counts.
QString Bundle::pathForResource(const QString& name, const QString& type, const QString& subfolder) {
    QString path = resourcePath();
    if (!subfolder.isEmpty()) path += QLatin1Char('/') + subfolder;
    path += QLatin1Char('/') + name;
    if (!type.isEmpty()) path += QLatin1Char('.') + type;
    QFileInfo fi(path);
    return fi.isFile() ? fi.absoluteFilePath() : QString();
}

QStringList Bundle::pathsForResources(const QString& type, const QString& subfolder) {
    return filesWithExtension(resourcePath() + QLatin1Char('/') + subfolder, type);
}

QStringList Bundle::filesWithExtension(const QString& folder, const QString& type) {
    QDir dir(folder);
    if (!dir.exists()) return {};
    // Hidden files are kept and unreadable ones dropped; NoSort is used because the sort below
    // orders by bare file name, comparing UTF-16 code units, so "Zebra" comes before "apple".
    QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Readable | QDir::Hidden, QDir::NoSort);
    std::sort(entries.begin(), entries.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
    QStringList out;
    for (const QFileInfo& fi : entries)
        if (fi.suffix() == type && listableStyleFile(fi)) out << fi.absoluteFilePath();
    return out;
}

QString Bundle::auxiliaryExecutable(const QString& name) {
    return root() + QStringLiteral("/libexec/kanvo/") + name;
}

QString Bundle::userStylesFolder() {
    // XDG_DATA_HOME when set, else ~/.local/share: the first generic data location.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("kanvo/models"));
}

QString Bundle::styleName(const QString& path) {
    QString name = QFileInfo(path).fileName();
    // At most two extensions go: "candy.t7.npz" gives "candy.t7" and then "candy", while
    // "a.b.c.npz" gives "a.b"; dot > 0 keeps a name that starts with its only dot, such as ".npz",
    // whole.
    for (int i = 0; i < 2; ++i) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot > 0) name.truncate(dot);
    }
    return name;
}

QStringList Bundle::styleFiles() {
    auto listFolder = [](const QString& folder) {
        return filesWithExtension(folder, QStringLiteral("npz")) +
               filesWithExtension(folder, QStringLiteral("model"));
    };
    const QString packageFolder = resourcePath() + QStringLiteral("/models");
    const QStringList package = listFolder(packageFolder);
    const QString userFolder = userStylesFolder();
    // A package installed under ~/.local has the user's folder as its own: list it once.
    const QString canonicalUser = QFileInfo(userFolder).canonicalFilePath();
    if (canonicalUser.isEmpty() || canonicalUser == QFileInfo(packageFolder).canonicalFilePath())
        return package;
    const QStringList user = listFolder(userFolder);
    QSet<QString> userNames;
    for (const QString& u : user)
        userNames.insert(styleName(u));

    QStringList out;
    QSet<QString> placed; // names whose user files are already listed
    // In package order, the first package file whose name has a user style is replaced by every
    // user file of that name (both "npz" and "model"); any later package file of that name is
    // dropped.
    for (const QString& p : package) {
        const QString name = styleName(p);
        if (!userNames.contains(name)) {
            out << p;
        } else if (!placed.contains(name)) {
            // The user's style of this name takes the package style's place.
            for (const QString& u : user)
                if (styleName(u) == name) out << u;
            placed.insert(name);
        }
    }
    // User styles whose names the package does not have follow, in the user folder's own order.
    for (const QString& u : user)
        if (!placed.contains(styleName(u))) out << u;
    return out;
}

} // namespace kanvo
