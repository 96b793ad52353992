// SPDX-License-Identifier: GPL-3.0-or-later
// Job folders in the private working folder: one per job, removed at its end, and the
// leftovers of dead processes removed when a process first reaches the working folder.

#include "WorkingFolder.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kanvo;

namespace {

// Gives the test its own per-user runtime folder for its lifetime.
class RuntimeFolder {
public:
    RuntimeFolder() : old_(qgetenv("XDG_RUNTIME_DIR")) {
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir_.path()));
    }
    ~RuntimeFolder() { qputenv("XDG_RUNTIME_DIR", old_); }
    QString working() const { return dir_.path() + "/" + kWorkingFolderName + "/"; }

private:
    QTemporaryDir dir_;
    QByteArray old_;
};

// A process id that no process has: a child that has exited and been reaped.
pid_t deadPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

} // namespace

TEST(JobFolder, EachJobHasItsOwnPrivateFolderRemovedWithItsContentsButNotWhatLinksPointAt) {
    RuntimeFolder runtime;
    QTemporaryDir outside;
    const QString kept = test::writeFile(outside.path() + "/keep.txt", "mine");
    QString first, second;
    {
        JobFolder a, b;
        ASSERT_TRUE(a.isValid()) << a.error().toStdString();
        ASSERT_TRUE(b.isValid()) << b.error().toStdString();
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        const QString pidPart = QStringLiteral("job-%1-").arg(getpid());
        for (const QString& p : {first, second}) {
            EXPECT_TRUE(p.startsWith(runtime.working() + pidPart)) << p.toStdString();
            EXPECT_TRUE(p.endsWith('/'));
            EXPECT_EQ(modeOf(p), 0700u) << p.toStdString();
        }
        // Same-named working files of two jobs never meet.
        const QString inA = a.emptySpaceForFilename("one/IMG_0001.JPG");
        const QString inB = b.emptySpaceForFilename("two/IMG_0001.JPG");
        EXPECT_EQ(inA, first + "IMG_0001.JPG");
        EXPECT_EQ(inB, second + "IMG_0001.JPG");
        test::writeFile(inA, "a");
        test::writeFile(inB, "b");
        // A file left at the path is cleared for the next writer.
        EXPECT_EQ(a.emptySpaceForFilename("x/IMG_0001.JPG"), inA);
        EXPECT_FALSE(QFileInfo::exists(inA));
        test::writeFile(first + "deeper/Anything.png", "frame");
        ASSERT_TRUE(QFile::link(outside.path(), first + "link-to-folder"));
        ASSERT_TRUE(QFile::link(kept, first + "deeper/link-to-file"));
    }
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_TRUE(QDir(runtime.working())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                    .isEmpty());
    QFile survivor(kept);
    ASSERT_TRUE(survivor.open(QIODevice::ReadOnly));
    EXPECT_EQ(survivor.readAll(), "mine");
}

TEST(JobFolder, LeftoversOfDeadProcessesGoWhenTheWorkingFolderIsFirstReached) {
    RuntimeFolder runtime;
    QTemporaryDir outside;
    const QString kept = test::writeFile(outside.path() + "/keep.txt", "mine");
    const QString w = runtime.working();
    ASSERT_TRUE(QDir().mkpath(w));
    const pid_t dead = deadPid();
    const QString deadJob = w + QStringLiteral("job-%1-1-aB3xYz").arg(dead);
    const QString deadPreviews = w + QStringLiteral("previews-%1-4-qQ9wE1").arg(dead);
    const QString liveParent = w + QStringLiteral("job-%1-1-abcdef").arg(getppid());
    const QString liveSelf = w + QStringLiteral("job-%1-9-abcdef").arg(getpid());
    const QString deadLink = w + QStringLiteral("job-%1-2-abcdef").arg(dead);
    const QString deadFile = w + QStringLiteral("job-%1-3-abcdef").arg(dead);
    const QString other = w + "notes";
    test::writeFile(deadJob + "/IMG_0001.JPG", "x");
    test::writeFile(QDir(deadJob).filePath("sub/Anything.png"), "x");
    ASSERT_TRUE(QFile::link(kept, deadJob + "/link"));
    test::writeFile(deadPreviews + "/input.png", "x");
    test::writeFile(liveParent + "/IMG_0001.JPG", "x");
    test::writeFile(liveSelf + "/IMG_0001.JPG", "x");
    test::writeFile(other + "/a.txt", "x");
    test::writeFile(deadFile, "x");
    ASSERT_TRUE(QFile::link(outside.path(), deadLink));

    EXPECT_EQ(createTempDirectory(), w); // the first time this process reaches it
    EXPECT_FALSE(QFileInfo::exists(deadJob));
    EXPECT_FALSE(QFileInfo::exists(deadPreviews));
    for (const QString& p :
         {liveParent + "/IMG_0001.JPG", liveSelf + "/IMG_0001.JPG", other + "/a.txt", deadFile})
        EXPECT_TRUE(QFileInfo::exists(p)) << p.toStdString();
    EXPECT_TRUE(QFileInfo(deadLink).isSymLink()) << "a link is not a job folder";
    EXPECT_TRUE(QFileInfo::exists(kept));

    // A later leftover is found by an explicit sweep; the live ones stay.
    test::writeFile(deadJob + "/again", "x");
    EXPECT_EQ(removeLeftoverJobFolders(w), 1);
    EXPECT_FALSE(QFileInfo::exists(deadJob));
    EXPECT_TRUE(QFileInfo::exists(liveParent));
}
