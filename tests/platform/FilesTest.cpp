#include "Files.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kanvo;

TEST(Files, WritesWholeFilesOrLeavesTheOldOne) {
    QTemporaryDir dir;
    const QString target = test::writeFile(dir.filePath("out.bin"), "old");
    QString why;
    ASSERT_TRUE(writeFileAtomically(target, QByteArray(100000, 'x'), &why)) << why.toStdString();
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(100000, 'x'));
    EXPECT_EQ(QFileInfo(target).permissions() & QFileDevice::ReadOwner, QFileDevice::ReadOwner);

    QDir().mkpath(dir.filePath("folder"));
    EXPECT_FALSE(writeFileAtomically(dir.filePath("folder"), "x", &why));
    EXPECT_FALSE(writeFileAtomically(dir.filePath("missing/out.bin"), "x", &why));
    EXPECT_TRUE(why.contains(QLatin1String("missing"))) << why.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.bin"});
}
