#include "Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace kanvo {
namespace {
std::mutex rootMutex;
QString& overrideRoot() {
    static QString r;
    return r;
}
} // namespace

QString Bundle::root() {
    {
        std::lock_guard lock(rootMutex);
        if (!overrideRoot().isEmpty()) return overrideRoot();
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const QString exeDir =
        ec ? QCoreApplication::applicationDirPath() : QString::fromStdString(exe.parent_path().string());
    return QDir::cleanPath(exeDir + QStringLiteral("/.."));
}

void Bundle::setRoot(const QString& root) {
    std::lock_guard lock(rootMutex);
    overrideRoot() = root;
}

QString Bundle::resourcePath() {
    return root() + QStringLiteral("/share/kanvo");
}

QString Bundle::pathForResource(const QString& name, const QString& type, const QString& subfolder) {
    QString path = resourcePath();
    if (!subfolder.isEmpty()) path += QLatin1Char('/') + subfolder;
    path += QLatin1Char('/') + name;
    if (!type.isEmpty()) path += QLatin1Char('.') + type;
    QFileInfo fi(path);
    return fi.isFile() ? fi.absoluteFilePath() : QString();
}

QStringList Bundle::pathsForResources(const QString& type, const QString& subfolder) {
    QDir dir(resourcePath() + QLatin1Char('/') + subfolder);
    if (!dir.exists()) return {};
    QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Readable | QDir::Hidden, QDir::NoSort);
    std::sort(entries.begin(), entries.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
    QStringList out;
    for (const QFileInfo& fi : entries)
        if (fi.suffix() == type) out << fi.absoluteFilePath();
    return out;
}

QString Bundle::auxiliaryExecutable(const QString& name) {
    return root() + QStringLiteral("/libexec/kanvo/") + name;
}

} // namespace kanvo
