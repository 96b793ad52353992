// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeptFrames.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

using namespace kanvo;

namespace {

KeptFrames::Segment segment(qint64 first, qint64 count, const QByteArray& headers, int bytes = 100) {
    KeptFrames::Segment s;
    s.firstFrame = first;
    s.frameCount = count;
    s.timeBase = AVRational{1, 15360};
    s.headers = headers;
    for (qint64 i = 0; i < count; ++i) {
        EncodedPacket p;
        p.pts = (first + i) * 1024;
        p.dts = p.pts - 2048;
        p.duration = 1024;
        p.flags = i == 0 ? AV_PKT_FLAG_KEY : 0;
        p.data = QByteArray(bytes, char('a' + i % 26));
        s.packets.push_back(p);
    }
    return s;
}

// Every test starts with an empty cache folder of its own.
class KeptFramesTest : public ::testing::Test {
protected:
    void SetUp() override { QDir(KeptFrames::cacheFolder()).removeRecursively(); }
    void TearDown() override { QDir(KeptFrames::cacheFolder()).removeRecursively(); }
    static void setUsed(const std::unique_ptr<KeptFrames>& kept, int secondsAgo) {
        const QByteArray lock = QFile::encodeName(kept->path() + "/lock");
        struct timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= secondsAgo;
        times[1] = times[0];
        ASSERT_EQ(::utimes(lock.constData(), times), 0);
    }
};

} // namespace

// A segment counts only whole (its checksum holds), in its place, with the encoder's headers
// of this run; what follows a broken one is not taken up.
TEST_F(KeptFramesTest, OnlyAnUnbrokenRunOfWholeSegmentsIsTakenUp) {
    QString why;
    std::unique_ptr<KeptFrames> kept = KeptFrames::open("job a", &why);
    ASSERT_TRUE(kept) << why.toStdString();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(kept->writeSegment(0, i, segment(i * 10, 10, "H"), &why)) << why.toStdString();
    EXPECT_EQ(kept->keptSegments(0, 10, "H"), 3);
    EXPECT_EQ(kept->keptSegments(0, 12, "H"), 0) << "another length of segment";
    EXPECT_EQ(kept->keptSegments(0, 10, "other headers"), 0);
    EXPECT_EQ(kept->keptSegments(1, 10, "H"), 0) << "another track";

    const auto back = kept->readSegment(0, 2);
    ASSERT_TRUE(back);
    const KeptFrames::Segment want = segment(20, 10, "H");
    ASSERT_EQ(back->packets.size(), want.packets.size());
    for (size_t i = 0; i < want.packets.size(); ++i) {
        EXPECT_EQ(back->packets[i].pts, want.packets[i].pts);
        EXPECT_EQ(back->packets[i].dts, want.packets[i].dts);
        EXPECT_EQ(back->packets[i].flags, want.packets[i].flags);
        EXPECT_EQ(back->packets[i].data, want.packets[i].data);
    }
    EXPECT_EQ(back->timeBase.den, 15360);

    // One byte changed in the middle one (a disk error): the run ends before it.
    QFile file(kept->path() + "/t0-000001.segment");
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(file.size() / 2);
    const char c = file.peek(1).at(0);
    file.write(QByteArray(1, char(c ^ 0x5a)));
    file.close();
    EXPECT_EQ(kept->keptSegments(0, 10, "H"), 1);

    // A chain state is kept beside its segment; older ones can go.
    ASSERT_TRUE(kept->writeChainState(0, 0, "state 0", &why));
    ASSERT_TRUE(kept->writeChainState(0, 1, "state 1", &why));
    kept->removeChainStatesBefore(0, 1);
    EXPECT_FALSE(kept->readChainState(0, 0));
    EXPECT_EQ(kept->readChainState(0, 1).value_or(""), "state 1");
}

// One process works on a job at a time; the cache is the user's alone, and its names say
// nothing of the job.
TEST_F(KeptFramesTest, AJobInUseIsRefusedAndTheCacheIsPrivate) {
    QString why;
    // A job's identity names the user's file; the cache's names must not.
    const QByteArray job("secret holiday.mov, 48213 bytes, changed 2026-07-01");
    std::unique_ptr<KeptFrames> kept = KeptFrames::open(job, &why);
    ASSERT_TRUE(kept) << why.toStdString();
    EXPECT_FALSE(kept->path().contains("holiday"));
    EXPECT_TRUE(QFileInfo(kept->path()).fileName().startsWith("job-"));
    for (const QString& folder : {KeptFrames::cacheFolder(), kept->path()}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder.toStdString();
    }
    EXPECT_FALSE(KeptFrames::open(job, &why));
    EXPECT_TRUE(why.contains("another run")) << why.toStdString();
    EXPECT_TRUE(KeptFrames::open("another job", &why)) << why.toStdString();

    ASSERT_TRUE(kept->discard());
    EXPECT_FALSE(QFileInfo::exists(kept->path()));
    EXPECT_TRUE(KeptFrames::open(job, &why)) << why.toStdString();

    // A cache folder that is a link (someone else's folder planted there) is not used.
    const QString cache = KeptFrames::cacheFolder();
    QDir(cache).removeRecursively();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), cache));
    EXPECT_FALSE(KeptFrames::open("a job", &why));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    QFile::remove(cache);
}

// Past the limit the jobs worked on longest ago go first, but never one in use; discarding
// removes every job not in use.
TEST_F(KeptFramesTest, PruningAndDiscardingSpareTheJobInUse) {
    QString why;
    std::unique_ptr<KeptFrames> jobs[3];
    for (int i = 0; i < 3; ++i) {
        jobs[i] = KeptFrames::open(QByteArray("job ") + char('0' + i), &why);
        ASSERT_TRUE(jobs[i]) << why.toStdString();
        ASSERT_TRUE(jobs[i]->writeSegment(0, 0, segment(0, 10, "H", 1000), &why));
    }
    const qint64 one = KeptFrames::totalSize() / 3;
    EXPECT_GT(one, 10000);
    for (int i = 0; i < 3; ++i)
        setUsed(jobs[i], 3000 - i * 1000); // job 0 the oldest
    const QString paths[3] = {jobs[0]->path(), jobs[1]->path(), jobs[2]->path()};
    jobs[1].reset();
    jobs[2].reset();

    // Room for two: job 0 is the oldest but in use, so job 1 goes.
    KeptFrames::prune(2 * one + one / 2);
    EXPECT_TRUE(QFileInfo::exists(paths[0]));
    EXPECT_FALSE(QFileInfo::exists(paths[1]));
    EXPECT_TRUE(QFileInfo::exists(paths[2]));

    EXPECT_EQ(KeptFrames::discardAll(), 1);
    EXPECT_TRUE(QFileInfo::exists(paths[0]));
    EXPECT_FALSE(QFileInfo::exists(paths[2]));
    jobs[0].reset();
    EXPECT_EQ(KeptFrames::discardAll(), 1);
    EXPECT_EQ(KeptFrames::totalSize(), 0);
}
