#include "WorkingFolder.h"

#include "Paths.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace kanvo {

QString createTempDirectory() {
    QString why;
    const QString dir = privateTempFolder(QString::fromLatin1(kWorkingFolderName), &why);
    if (dir.isEmpty()) {
        std::printf("this error: %s\n", why.toLocal8Bit().constData());
        std::fflush(stdout);
    }
    return dir;
}

QString getEmptySpaceForFilename(const QString& path) {
    const QString dir = createTempDirectory();
    if (dir.isEmpty()) return {};
    const QString target = dir + QFileInfo(path).fileName();
    QFileInfo fi(target);
    if (fi.exists() || fi.isSymLink()) {
        QFile f(target);
        if (!f.remove()) {
            std::printf("couldnt delete: %s\n", f.errorString().toLocal8Bit().constData());
            std::fflush(stdout);
        }
    }
    return target;
}

} // namespace kanvo
