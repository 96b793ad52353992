// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <QtEndian>

#include <cstdlib>
#include <limits>

namespace kanvo::test {

QString isolateHome() {
    // Static: one folder for the whole process, made on the first call and removed with its
    // contents at exit; a later call returns the same path.
    static QTemporaryDir home(QDir::temp().filePath(QStringLiteral("kanvo-test-home-XXXXXX")));
    const QDir h(home.path());
    // Set before other code reads them, so settings, data and caches all resolve inside the
    // temporary home.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", h.filePath(".config").toUtf8());
    qputenv("XDG_DATA_HOME", h.filePath(".local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", h.filePath(".cache").toUtf8());
    // A private runtime folder too: the working folder of parallel test processes must not
    // be shared (the session's sound server stays reachable through PULSE_SERVER).
    h.mkpath(QStringLiteral("runtime"));
    // Owner-only access, as expected of a folder named in XDG_RUNTIME_DIR.
    QFile::setPermissions(h.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", h.filePath(QStringLiteral("runtime")).toUtf8());
    // Only .config and Pictures are created; the data and cache folders named above are not.
    h.mkpath(QStringLiteral(".config"));
    h.mkpath(QStringLiteral("Pictures"));
    return home.path();
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (!pred()) {
        // After the deadline the condition is asked once more, so one that came true during the
        // last sleep still counts.
        if (deadline.hasExpired()) return pred();
        // Events are processed only on the application's thread; elsewhere, or with no
        // application, the loop just polls.
        if (QCoreApplication::instance() &&
            QThread::currentThread() == QCoreApplication::instance()->thread()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Objects queued with deleteLater are destroyed here, which processEvents alone does
            // not do.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QThread::msleep(2); // yield between polls of the condition
    }
    return true;
}

QString sourcePath(const QString& relative) {
    return QStringLiteral(KANVO_SOURCE_DIR "/") + relative;
}
QString buildPath(const QString& relative) {
    return QStringLiteral(KANVO_BUILD_DIR "/") + relative;
}
QString sharedPath(const QString& relative) {
    return QStringLiteral(KANVO_SHARED_DIR "/") + relative;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // An empty string marks a file that could not be opened; the result of the write itself is not
    // checked.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    f.write(bytes);
    return path;
}

QString writeScript(const QString& path, const QByteArray& body) {
    // The path is returned whether or not writing and setting the permissions worked.
    writeFile(path, body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

bool makeFakePackage(const QString& root, const QString& genProgram, const QString& watermark) {
    const QDir r(root);
    if (!r.mkpath(QStringLiteral("libexec/kanvo")) || !r.mkpath(QStringLiteral("share/kanvo/models")))
        return false;
    // A symbolic link, so the package runs the given program itself; an existing gen entry makes
    // the link fail.
    if (!genProgram.isEmpty() && !QFile::link(genProgram, r.filePath(QStringLiteral("libexec/kanvo/gen"))))
        return false;
    // An empty watermark counts as success; an existing Watermark.jpg makes the copy fail.
    return watermark.isEmpty() ||
           QFile::copy(watermark, r.filePath(QStringLiteral("share/kanvo/Watermark.jpg")));
}

QString writePicture(const QString& path, int width, int height, bool pattern) {
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(QColor(40, 120, 200));
    if (pattern) {
        QPainter p(&img);
        p.fillRect(0, 0, width / 2, height / 2, QColor(230, 60, 30));
        // Red covers the top-left quarter and yellow the bottom-right; width - width / 2 reaches
        // the last column for odd sizes, so a width of 5 gives a red run of 2 and a yellow run of
        // 3.
        p.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, QColor(250, 240, 90));
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    return img.save(path) ? path : QString();
}

QByteArray jpegRotatedByExif(const QImage& img) {
    QByteArray jpeg;
    QBuffer buf(&jpeg);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "jpeg", 95);
    // The length is given because the literal holds zero bytes that would otherwise end it.
    const QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08"
                          "\x00\x01"
                          "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                          "\x00\x00\x00\x00",
                          26);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xff\xe1\x00\x00", 4);
    // The segment length counts the payload plus the two length bytes, 6 + 26 + 2 = 34, written
    // big-endian over the placeholder zeros.
    qToBigEndian<quint16>(static_cast<quint16>(payload.size() + 2), app1.data() + 2);
    // Inserted right after the first two bytes, the start marker, so a reader meets it before the
    // encoder's own segments.
    return jpeg.left(2) + app1 + payload + jpeg.mid(2);
}

double meanDifference(const QImage& a, const QImage& b, const QRect& area) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    const QRect r = area.isNull() ? a.rect() : area;
    if (r.isEmpty() || !a.rect().contains(r)) return std::numeric_limits<double>::quiet_NaN();
    // RGB888 gives exactly three bytes per pixel, so a row's run starts at 3 × left and is 3 ×
    // width long.
    const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int row = r.top(); row <= r.bottom(); ++row) {
        const uchar* p = x.constScanLine(row) + 3 * r.left();
        const uchar* q = y.constScanLine(row) + 3 * r.left();
        for (int i = 0; i < 3 * r.width(); ++i)
            sum += std::abs(int(p[i]) - int(q[i]));
    }
    // One level per channel per pixel: on a 2 × 2 area where one channel of one pixel differs by
    // 12, the result is 12 / 12 = 1.
    return sum / (3.0 * r.width() * r.height());
}

int processesNaming(const QString& text) {
    int n = 0;
    const QByteArray needle = text.toUtf8();
    for (const auto& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        // cmdline holds the arguments separated by zero bytes, so the text is matched against that
        // raw form.
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) ++n;
    }
    return n;
}

} // namespace kanvo::test
