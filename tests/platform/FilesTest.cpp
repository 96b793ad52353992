// SPDX-License-Identifier: GPL-3.0-or-later
#include "Files.h"
#include "MediaKinds.h"
#include "TestSupport.h"
#include "WorkingFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kanvo;

// Each case gives a path, whether it counts as a picture and whether it counts as a movie. Only
// the extension of the last path component counts, in any letter case, so "a.mov/readme" and
// "p.png.txt" match nothing. A name with no extension matches nothing, ".mov" counts as a movie,
// and gif is not accepted as a picture.
TEST(MediaKinds, ExtensionsInAnyCase) {
    const struct {
        const char* path;
        bool picture, movie;
    } cases[] = {
        {"a/MVI_0001.MOV", false, true}, {"a/DSC.MP4", false, true},    {"a/clip.Mp4", false, true},
        {"a/x.m4v", false, true},        {"a/x.QT", false, true},       {"a/x.mpg", false, true},
        {"a/IMG_0001.JPG", true, false}, {"a/p.Jpeg", true, false},     {"a/p.PNG", true, false},
        {"a/p.bmp", true, false},        {"a/p.gif", false, false},     {"a/mov", false, false},
        {"a.mov/readme", false, false},  {"a/p.png.txt", false, false}, {"a/.mov", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPicturePath(QString::fromLatin1(c.path)), c.picture) << c.path;
        EXPECT_EQ(isMoviePath(QString::fromLatin1(c.path)), c.movie) << c.path;
        // A media path is one that is a picture or a movie.
        EXPECT_EQ(isMediaPath(QString::fromLatin1(c.path)), c.picture || c.movie) << c.path;
    }
}

TEST(MediaKinds, SaysWhyAFileCannotBeTakenIn) {
    QTemporaryDir dir;
    auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    test::writePicture(path("good.JPG"), 8, 8);
    // A file with a movie extension is expected to pass even though its contents are not a movie,
    // so content is checked only for pictures.
    test::writeFile(path("clip.MOV"), "not looked into here");
    test::writeFile(path("notes.txt"), "text");
    test::writeFile(path("fake.png"), "no picture in here");
    QDir().mkpath(path("folder.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.png")).constData(), 0600), 0);
    test::writePicture(path("locked.png"), 8, 8);
    ::chmod(QFile::encodeName(path("locked.png")).constData(), 0);
    const bool root = ::geteuid() == 0; // reads anything

    const struct {
        const char* name;
        const char* why; // empty: usable
    } cases[] = {
        {"good.JPG", ""},
        {"clip.MOV", ""},
        {"missing.png", "does not exist"},
        {"folder.png", "not a regular file"},
        {"fifo.png", "not a regular file"},
        {"notes.txt", "not a picture or movie"},
        {"fake.png", "not a picture that can be read"},
        {"locked.png", root ? "" : "cannot be read"},
    };
    for (const auto& c : cases) {
        const QString why = whyNotUsable(path(c.name));
        // An empty reason in the table means the file is usable and whyNotUsable must return an
        // empty string.
        if (*c.why == '\0') {
            EXPECT_TRUE(why.isEmpty()) << c.name << ": " << why.toStdString();
        } else {
            EXPECT_TRUE(why.contains(QLatin1String(c.why))) << c.name << ": " << why.toStdString();
            // Every refusal must name the file as well as give the reason.
            EXPECT_TRUE(why.contains(QString::fromLatin1(c.name))) << "names the file: " << why.toStdString();
        }
    }
    EXPECT_TRUE(isRegularFile(path("good.JPG")));
    EXPECT_FALSE(isRegularFile(path("fifo.png")));
    EXPECT_FALSE(isRegularFile(path("folder.png")));
    EXPECT_FALSE(isRegularFile(path("missing.png")));
}

TEST(Files, WritesWholeFilesOrLeavesTheOldOne) {
    QTemporaryDir dir;
    const QString target = test::writeFile(dir.filePath("out.bin"), "old");
    QString why;
    // The target already holds "old"; a successful write must replace it completely with the
    // 100000 bytes.
    ASSERT_TRUE(writeFileAtomically(target, QByteArray(100000, 'x'), &why)) << why.toStdString();
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(100000, 'x'));
    EXPECT_EQ(QFileInfo(target).permissions() & QFileDevice::ReadOwner, QFileDevice::ReadOwner);

    QDir().mkpath(dir.filePath("folder"));
    // A directory as the target and a target in a missing parent folder must both fail, and the
    // second message must name the missing part.
    EXPECT_FALSE(writeFileAtomically(dir.filePath("folder"), "x", &why));
    EXPECT_FALSE(writeFileAtomically(dir.filePath("missing/out.bin"), "x", &why));
    EXPECT_TRUE(why.contains(QLatin1String("missing"))) << why.toStdString();
    // Hidden files are listed too, so this checks that neither failed write left a working file
    // behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.bin"});
}

// A written file gets the permissions the umask gives any new file (not a private 0600),
// and the umask stays as it was.
TEST(Files, WrittenFilesGetTheUmasksPermissions) {
    QTemporaryDir dir;
    // umask returns the previous mask. With 027 a new file gets 0666 & ~027 = 0640, and reading
    // the mask back at 435 shows whether writeFileAtomically restored it.
    const mode_t saved = ::umask(027);
    const bool written = writeFileAtomically(dir.filePath("written.bin"), "x");
    const mode_t after = ::umask(saved);
    ASSERT_TRUE(written);
    EXPECT_EQ(after, 027u);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("written.bin")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A process killed outright leaves its hidden working files; a later start removes exactly
// those of processes that are gone, and nothing else.
TEST(Files, LeftoverWorkingFilesOfDeadProcessesGo) {
    QTemporaryDir dir;
    // A process id that no longer exists: a child that has been reaped.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The parent's id stands for a process that is still running.
    const QString dead = QString::number(child), live = QString::number(getppid());
    // Working files take the form ".<name>.<pid>-<suffix>.part" or ".gen-<pid>-<suffix>.tmp".
    // Cases without the suffix or without the leading dot do not match, and a pid that is still
    // running protects its files.
    const struct {
        QString name;
        bool removed;
    } cases[] = {
        {".Kanvo - clip - ink.mov." + dead + "-k3j9.part", true},
        {".gen-" + dead + "-aB3xYz.tmp", true},
        {".Kanvo - clip - ink.mov." + live + "-k3j9.part", false}, // its writer still runs
        {".gen-" + live + "-aB3xYz.tmp", false},
        {"Kanvo - clip - ink.mov", false},   // a result
        {".notes." + dead + ".part", false}, // not our pattern
        {".gen-" + dead + ".tmp", false},
        {"gen-" + dead + "-aB3xYz.tmp", false},
    };
    for (const auto& c : cases)
        test::writeFile(dir.filePath(c.name), "x");
    // A link of our pattern is never followed nor removed; its target stays.
    const QString target = test::writeFile(dir.filePath("target"), "keep");
    // The link matches the pattern and carries the dead pid, yet it must survive, and so must the
    // file it points to.
    ASSERT_TRUE(QFile::link(target, dir.filePath(".x.mov." + dead + "-abc.part")));

    // The return value counts removed files: exactly the two matching files of the dead process.
    EXPECT_EQ(removeLeftoverWorkingFiles(dir.path()), 2);
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(dir.filePath(c.name)), !c.removed) << c.name.toStdString();
    EXPECT_TRUE(QFileInfo(dir.filePath(".x.mov." + dead + "-abc.part")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target));

    // The files this process makes carry its id, so they are told apart the same way.
    QString made;
    // createFileBeside returns an open descriptor and reports the name it chose. That name must
    // follow the same pattern with this process's id, so a later cleanup leaves it alone while
    // this process runs.
    const int fd = createFileBeside(dir.filePath("out.mov"), &made);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(QFileInfo(made).fileName().startsWith(".out.mov." + QString::number(getpid()) + "-"))
        << made.toStdString();
}
