// SPDX-License-Identifier: GPL-3.0-or-later
#include "Bundle.h"
#include "Paths.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kanvo;

TEST(Bundle, ListsResourcesOfOneExtensionInFileNameOrder) {
    QTemporaryDir root;
    // x.NPZ, d.npz.txt and the directory dir.npz must all be left out, so the extension match is
    // case sensitive and only regular files are listed.
    for (auto n : {"b.npz", "a.npz", "c.model", "B.npz", "x.NPZ", "d.npz.txt"})
        test::writeFile(QDir(root.path()).filePath(QStringLiteral("share/kanvo/models/") + n), "x");
    QDir().mkpath(QDir(root.path()).filePath("share/kanvo/models/dir.npz"));
    // The root is global state; it is cleared at 623 so later tests see the default root again.
    Bundle::setRoot(root.path());
    auto names = [](const QStringList& paths) {
        QStringList out;
        for (const auto& p : paths)
            out << QFileInfo(p).fileName();
        return out;
    };
    // Sorting puts uppercase B before lowercase a, so file names are compared case sensitively.
    EXPECT_EQ(names(Bundle::pathsForResources("npz", "models")), (QStringList{"B.npz", "a.npz", "b.npz"}));
    EXPECT_EQ(names(Bundle::pathsForResources("model", "models")), (QStringList{"c.model"}));
    EXPECT_TRUE(Bundle::pathsForResources("npz", "nothing").isEmpty());
    // The executable path is built from the root even though no file "gen" exists there.
    EXPECT_EQ(Bundle::auxiliaryExecutable("gen"), QDir(root.path()).filePath("libexec/kanvo/gen"));
    EXPECT_TRUE(Bundle::pathForResource("Watermark", "jpg").isEmpty());
    Bundle::setRoot({});
    // The test executable lives in <build>/tests, so the default root is the build tree.
    EXPECT_EQ(Bundle::root(), QDir::cleanPath(test::buildPath("")));
    EXPECT_FALSE(Bundle::pathForResource("Watermark", "jpg").isEmpty());
}

TEST(UserDefaults, StoresReadsAndVolatileOverrides) {
    // The stored value persists between runs, so the key is removed first and the test starts from
    // an absent key.
    UserDefaults::remove("maxPixels");
    EXPECT_FALSE(UserDefaults::contains("maxPixels"));
    UserDefaults::setFloat("maxPixels", 1.25f);
    EXPECT_TRUE(UserDefaults::contains("maxPixels"));
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey("maxPixels"), 1.25f);
    // A volatile override masks the stored value until clearVolatile(), after which the stored
    // 1.25 shows again.
    UserDefaults::setVolatile("maxPixels", 2.0);
    EXPECT_DOUBLE_EQ(UserDefaults::doubleForKey("maxPixels"), 2.0);
    UserDefaults::clearVolatile();
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey("maxPixels"), 1.25f);
    UserDefaults::setBool("removeWatermarkChecked", true);
    EXPECT_TRUE(UserDefaults::boolForKey("removeWatermarkChecked"));
    // A key never set reads as false.
    EXPECT_FALSE(UserDefaults::boolForKey("absentKey"));
}

TEST(Paths, PrivateTempFolderIsPrivateAndRefusesLinks) {
    QTemporaryDir runtime;
    const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // The runtime folder is made 0700 so the private folder is created under a parent with those
    // permissions.
    chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    QString err;
    const QString dir = privateTempFolder("io.tessaloo.tempdirectory", &err);
    // The returned path ends with a slash, and on failure err explains why.
    ASSERT_EQ(dir, QDir(runtime.path()).filePath("io.tessaloo.tempdirectory/")) << err.toStdString();
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Asking again when the folder already exists returns the same path instead of failing.
    EXPECT_EQ(privateTempFolder("io.tessaloo.tempdirectory"), dir); // existing is fine

    QTemporaryDir elsewhere;
    // "planted" is a symlink to another directory. The request must be refused with an empty path
    // and a non-empty error instead of following the link.
    QFile::link(elsewhere.path(), runtime.path() + "/planted");
    EXPECT_TRUE(privateTempFolder("planted", &err).isEmpty());
    EXPECT_FALSE(err.isEmpty());
    qputenv("XDG_RUNTIME_DIR", old);
}
