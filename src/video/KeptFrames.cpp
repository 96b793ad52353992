// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeptFrames.h"

#include "Files.h"
#include "UniqueFd.h"
#include "WorkingFolder.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kanvo {

namespace {

// The magic is written with its terminating zero byte, since sizeof counts it, and readSegment
// compares the same number of bytes. A file of another kind or layout is refused before any field
// is read.
constexpr char kSegmentMagic[] = "kanvo-segment-1";
// writeChainState puts these bytes, zero byte included, ahead of the state, and readChainState
// checks for them and strips them.
constexpr char kChainMagic[] = "kanvo-chain-1";
const QString kJobPrefix = QStringLiteral("job-");
const QString kLockName = QStringLiteral("lock");
// unsealed splits a file at size minus 32: the last 32 bytes are the checksum and everything
// before them is the body.
constexpr int kDigestSize = 32; // SHA-256

QByteArray digest(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The body with its checksum after it.
QByteArray sealed(const QByteArray& body) {
    // A 100-byte body is kept as 132 bytes.
    return body + digest(body);
}

// The body of a sealed file, or nothing when the checksum does not match.
std::optional<QByteArray> unsealed(const QByteArray& bytes) {
    // A file shorter than one digest cannot hold a checksum. An empty body, sealed, is exactly 32
    // bytes and passes.
    if (bytes.size() < kDigestSize) return std::nullopt;
    QByteArray body = bytes.left(bytes.size() - kDigestSize);
    // Any change to the body or to the checksum, such as a cut-off write or a flipped byte, makes
    // the comparison fail. Callers treat such a file as absent.
    if (digest(body) != bytes.right(kDigestSize)) return std::nullopt;
    return body;
}

// A folder of this user's own, mode 0700, that is not a link; made when missing.
bool privateFolder(const QString& path, QString* why) {
    const QByteArray name = QFile::encodeName(path);
    // EEXIST is accepted because the folder may be left from an earlier run. Whatever stands at
    // the path is then checked below.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("cannot make %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path is seen as a link and refused.
    // A folder owned by another user is refused too.
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        *why = QStringLiteral("%1 is not a folder of this user's own").arg(path);
        return false;
    }
    // chmod runs only when group or other bits are set. If it fails, the whole call fails.
    if ((st.st_mode & 0077) != 0 && ::chmod(name.constData(), 0700) != 0) {
        *why = QStringLiteral("cannot make %1 private").arg(path);
        return false;
    }
    return true;
}

qint64 folderSize(const QString& folder) {
    qint64 total = 0;
    // Only files directly in the folder are summed: links and subfolders are left out.
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks))
        total += f.size();
    return total;
}

// The lock of a kept job's folder, taken without waiting; an empty owner when the job is in use.
UniqueFd tryLock(const QString& folder) {
    const QByteArray name = QFile::encodeName(folder + QLatin1Char('/') + kLockName);
    // O_CREAT makes the lock file on first use, and O_NOFOLLOW refuses a link placed under its
    // name.
    UniqueFd fd(::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // LOCK_NB returns at once when another open file holds the lock; the descriptor is then
    // dropped. flock locks belong to the open file description, so even this process's own open
    // job refuses a second lock. The lock lasts until the descriptor closes.
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
    return fd;
}

// The kept jobs' folders (real folders, not links) in the cache folder.
QFileInfoList jobFolders() {
    const QString root = KeptFrames::cacheFolder();
    // Without a cache folder there are no jobs: totalSize is 0, and prune and discardAll remove
    // nothing.
    if (root.isEmpty()) return {};
    QFileInfoList out;
    for (const QFileInfo& f : QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        if (f.fileName().startsWith(kJobPrefix)) out << f;
    return out;
}

} // namespace

QString KeptFrames::cacheFolder() {
    // $XDG_CACHE_HOME when set, else ~/.cache.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // With a base of ~/.cache this gives ~/.cache/kanvo.
    return base.isEmpty() ? QString() : base + QStringLiteral("/kanvo");
}

QString KeptFrames::folderName(const QByteArray& identity) {
    // Keeps 40 hex digits, the first 20 bytes of the SHA-256, so the same identity always maps to
    // the same "job-…" folder.
    return kJobPrefix + QString::fromLatin1(digest(identity).toHex().left(40));
}

std::unique_ptr<KeptFrames> KeptFrames::open(const QByteArray& identity, QString* why) {
    const QString root = cacheFolder();
    if (root.isEmpty()) {
        *why = QStringLiteral("there is no cache folder");
        return nullptr;
    }
    // mkpath makes only the parent of the cache folder, with default modes. The cache folder
    // itself and the job folder go through privateFolder, so both are 0700 and owned by this user.
    if (!QDir().mkpath(QFileInfo(root).absolutePath()) || !privateFolder(root, why)) return nullptr;
    const QString path = root + QLatin1Char('/') + folderName(identity);
    if (!privateFolder(path, why)) return nullptr;
    // The lock is taken before leftovers are removed, so the working files of a run still holding
    // the job are never touched.
    UniqueFd lock = tryLock(path);
    if (!lock) {
        *why = QStringLiteral("another run is working on the same movie");
        return nullptr;
    }
    // Files a killed run was writing never got their own names: they are of no use.
    removeLeftoverWorkingFiles(path);
    // The descriptor leaves the UniqueFd and passes to the object; the destructor or discard
    // closes it.
    std::unique_ptr<KeptFrames> kept(new KeptFrames(path, lock.release()));
    // Marks the job as just used, so prune removes it last.
    kept->touch();
    return kept;
}

KeptFrames::KeptFrames(QString path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}

KeptFrames::~KeptFrames() {
    if (lockFd_ >= 0) ::close(lockFd_); // releases the lock
}

// futimens with a null time list sets the lock file's times to now; prune reads its modification
// time.
void KeptFrames::touch() {
    // The lock file's time tells when the job was last worked on.
    if (lockFd_ >= 0) ::futimens(lockFd_, nullptr);
}

QString KeptFrames::segmentPath(int track, int index) const {
    // The index is padded to six digits: track 2, segment 7 gives "/t2-000007.segment".
    return path_ + QStringLiteral("/t%1-%2.segment").arg(track).arg(index, 6, 10, QLatin1Char('0'));
}

QString KeptFrames::chainPath(int track, int index) const {
    return path_ + QStringLiteral("/t%1-%2.chain").arg(track).arg(index, 6, 10, QLatin1Char('0'));
}

bool KeptFrames::writeFile(const QString& path, const QByteArray& body, QString* why) const {
    // Written beside, flushed to the disk, then renamed: under its own name a file is whole,
    // whatever happens to the process or the machine.
    QString made;
    // createFileBeside reports in `made` the name it created; that name is renamed over `path`
    // below.
    UniqueFd fd(createFileBeside(path, &made, why));
    if (!fd) return false;
    const QByteArray temporary = QFile::encodeName(made);
    const QByteArray bytes = sealed(body);
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = true;
    // A write may store fewer bytes than asked for, so the loop advances by n until nothing is
    // left.
    while (ok && left > 0) {
        const ssize_t n = ::write(fd.get(), p, size_t(left));
        // An interrupted write is tried again. A result of 0 or any other error ends the loop with
        // ok false.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= n;
        }
    }
    // errno is saved right after the loop, before fsync and close can overwrite it.
    const int err = errno;
    // fsync comes before the rename, so after a crash the final name holds either nothing or the
    // complete sealed file.
    ok = ok && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!ok || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        // The temporary file is removed, so a failed keep leaves nothing under either name.
        const int e = ok ? errno : err;
        ::unlink(temporary.constData());
        *why = QStringLiteral("cannot keep %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(e)));
        return false;
    }
    // Syncing the folder makes the rename itself last. Its failure is not reported, because the
    // file is already complete under its name.
    UniqueFd folder(::open(QFile::encodeName(path_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return true;
}

std::optional<QByteArray> KeptFrames::readFile(const QString& path) const {
    QFile file(path);
    // A link is refused. A file that cannot be opened, or whose checksum fails, reads as nothing,
    // the same as a missing one.
    if (QFileInfo(path).isSymLink() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    return unsealed(file.readAll());
}

bool KeptFrames::writeSegment(int track, int index, const Segment& s, QString* why) {
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    // The magic is raw bytes without a length prefix; readSegment reads exactly that many.
    out.writeRawData(kSegmentMagic, int(sizeof kSegmentMagic));
    out << qint64(s.firstFrame) << qint64(s.frameCount) << qint32(s.timeBase.num) << qint32(s.timeBase.den)
        << s.headers << quint32(s.packets.size());
    for (const EncodedPacket& p : s.packets)
        out << qint64(p.pts) << qint64(p.dts) << qint64(p.duration) << qint32(p.flags) << p.data;
    if (!writeFile(segmentPath(track, index), body, why)) return false;
    touch();
    return true;
}

std::optional<KeptFrames::Segment> KeptFrames::readSegment(int track, int index) const {
    const std::optional<QByteArray> body = readFile(segmentPath(track, index));
    if (!body) return std::nullopt;
    QDataStream in(*body);
    char magic[sizeof kSegmentMagic] = {};
    if (in.readRawData(magic, int(sizeof magic)) != int(sizeof magic) ||
        std::memcmp(magic, kSegmentMagic, sizeof magic) != 0)
        return std::nullopt;
    Segment s;
    qint64 first = 0, count = 0;
    qint32 num = 0, den = 0;
    quint32 packets = 0;
    in >> first >> count >> num >> den >> s.headers >> packets;
    // A time base with a zero or negative part is refused along with a damaged stream.
    if (in.status() != QDataStream::Ok || num <= 0 || den <= 0) return std::nullopt;
    s.firstFrame = first;
    s.frameCount = count;
    s.timeBase = AVRational{num, den};
    // The loop stops as soon as the stream fails. A count larger than the file's packets then
    // fails the status check below.
    for (quint32 i = 0; i < packets && in.status() == QDataStream::Ok; ++i) {
        EncodedPacket p;
        qint64 pts = 0, dts = 0, duration = 0;
        qint32 flags = 0;
        in >> pts >> dts >> duration >> flags >> p.data;
        p.pts = pts;
        p.dts = dts;
        p.duration = duration;
        p.flags = flags;
        s.packets.push_back(std::move(p));
    }
    if (in.status() != QDataStream::Ok) return std::nullopt;
    return s;
}

int KeptFrames::keptSegments(int track, qint64 framesPerSegment, const QByteArray& headers) const {
    int index = 0;
    // Reads segments 0, 1, 2… in order and returns the index of the first one that is missing,
    // damaged or out of step. With 300 frames per segment, segment 2 must start at frame 600 and
    // hold 300 frames. Segments after a gap are not used.
    for (;; ++index) {
        const std::optional<Segment> s = readSegment(track, index);
        // A change of stream headers, for example from other encoder settings, makes every kept
        // segment count as absent.
        if (!s || s->firstFrame != index * framesPerSegment || s->frameCount != framesPerSegment ||
            s->headers != headers)
            return index;
    }
}

bool KeptFrames::writeChainState(int track, int index, const QByteArray& state, QString* why) {
    QByteArray body(kChainMagic, int(sizeof kChainMagic));
    body += state;
    return writeFile(chainPath(track, index), body, why);
}

std::optional<QByteArray> KeptFrames::readChainState(int track, int index) const {
    const std::optional<QByteArray> body = readFile(chainPath(track, index));
    if (!body || !body->startsWith(QByteArray(kChainMagic, int(sizeof kChainMagic)))) return std::nullopt;
    // Strips the magic and its zero byte, giving back the state exactly as writeChainState
    // received it.
    return body->mid(int(sizeof kChainMagic));
}

void KeptFrames::removeChainStatesBefore(int track, int index) {
    // Walks down from index − 1 and stops at the first file that cannot be unlinked. For index 5
    // it removes 4, 3, … until one is absent; older files beyond that gap stay.
    for (int i = index - 1; i >= 0; --i)
        if (::unlink(QFile::encodeName(chainPath(track, i)).constData()) != 0) break;
}

bool KeptFrames::discard() {
    // The folder is removed while the lock is still held, so no other process can open the job
    // halfway. Setting lockFd_ to -1 keeps the destructor from closing it a second time.
    const bool removed = removeFolderTree(path_);
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    return removed;
}

qint64 KeptFrames::totalSize() {
    qint64 total = 0;
    for (const QFileInfo& job : jobFolders())
        total += folderSize(job.absoluteFilePath());
    return total;
}

void KeptFrames::prune(qint64 limit) {
    struct Job {
        QString path;
        qint64 size;
        qint64 used; // the lock file's time, ms since the epoch
    };
    std::vector<Job> jobs;
    qint64 total = 0;
    for (const QFileInfo& job : jobFolders()) {
        const QString path = job.absoluteFilePath();
        const QFileInfo lock(path + QLatin1Char('/') + kLockName);
        // The lock file's modification time, set by touch, stands for the last use. The folder's
        // own time is used when the lock file is absent.
        jobs.push_back({path, folderSize(path),
                        (lock.exists() ? lock.lastModified() : job.lastModified()).toMSecsSinceEpoch()});
        total += jobs.back().size;
    }
    // Oldest first.
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.used < b.used; });
    for (const Job& job : jobs) {
        // With a limit of 2 GiB, a total of 2.5 GiB and oldest jobs of 0.3 and 0.4 GiB: 2.5 − 0.3
        // = 2.2 is still over, and 2.2 − 0.4 = 1.8 stops the loop.
        if (total <= limit) break;
        const UniqueFd lock = tryLock(job.path); // held while the folder goes
        // A locked job is skipped, so the total can stay above the limit.
        if (!lock) continue;
        // The size comes off the total only when the folder really went.
        if (removeFolderTree(job.path)) total -= job.size;
    }
}

int KeptFrames::discardAll() {
    int removed = 0;
    for (const QFileInfo& job : jobFolders()) {
        const UniqueFd lock = tryLock(job.absoluteFilePath());
        // Only folders whose lock could be taken are removed. Because of flock's per-open-file
        // rule, that leaves out jobs open in this process too.
        if (lock && removeFolderTree(job.absoluteFilePath())) ++removed;
    }
    return removed;
}

} // namespace kanvo
