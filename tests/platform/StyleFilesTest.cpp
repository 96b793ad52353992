// SPDX-License-Identifier: GPL-3.0-or-later
#include "Bundle.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kanvo;

namespace {

// A package root and a user data folder (XDG_DATA_HOME) of its own for each test.
class StyleFiles : public ::testing::Test {
protected:
    // XDG_DATA_HOME and the bundle root are pointed at fresh temporary folders, and TearDown puts
    // both back, so no test touches the real user data folder or leaves state for the next test.
    void SetUp() override {
        oldDataHome_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", data_.path().toUtf8());
        Bundle::setRoot(root_.path());
    }
    void TearDown() override {
        Bundle::setRoot({});
        qputenv("XDG_DATA_HOME", oldDataHome_);
    }
    // Neither folder exists until add() writes a file into it, which EitherFolderMayBeMissing
    // relies on.
    QString packageFolder() const { return QDir(root_.path()).filePath("share/kanvo/models"); }
    QString userFolder() const { return QDir(data_.path()).filePath("kanvo/models"); }
    void add(const QString& folder, const QStringList& names) {
        for (const auto& n : names)
            test::writeFile(folder + "/" + n, "x");
    }
    // Each listed file as "package/<name>" or "user/<name>".
    QStringList listed() const {
        QStringList out;
        for (const QString& p : Bundle::styleFiles()) {
            const QString dir = QFileInfo(p).absolutePath();
            // Directories are compared as absolute paths. A file from any other folder is labelled
            // with its full directory, so an unexpected location shows up in the failure message.
            const QString where = dir == QFileInfo(packageFolder()).absoluteFilePath() ? "package"
                                  : dir == QFileInfo(userFolder()).absoluteFilePath()  ? "user"
                                                                                       : dir;
            out << where + "/" + QFileInfo(p).fileName();
        }
        return out;
    }

    QTemporaryDir root_, data_;
    QByteArray oldDataHome_;
};

} // namespace

TEST_F(StyleFiles, UserFolderFollowsXdgDataHome) {
    EXPECT_EQ(Bundle::userStylesFolder(), userFolder());
}

TEST_F(StyleFiles, PackageStylesThenUserStylesEachNpzThenModelInNameOrder) {
    // Files other than .npz and .model are ignored. Within each folder all .npz files come first
    // and then all .model files, each group sorted by name, and the package folder comes before
    // the user folder.
    add(packageFolder(), {"b.npz", "a.npz", "c.model", "notes.txt"});
    add(userFolder(), {"z.npz", "y.model", "x.npz", "readme"});
    EXPECT_EQ(listed(), (QStringList{"package/a.npz", "package/b.npz", "package/c.model", "user/x.npz",
                                     "user/z.npz", "user/y.model"}));
}

TEST_F(StyleFiles, UserStyleReplacesThePackageStyleOfTheSameNameInItsPlace) {
    // Names compare with up to two extensions removed, so candy.t7.npz is "candy" too.
    add(packageFolder(), {"a.npz", "candy.npz", "udnie.npz", "wave.model"});
    // candy.t7.npz takes the place of candy.npz and udnie.model takes the place of udnie.npz,
    // despite its different extension. mine.npz matches no package style, so it is appended in the
    // user group.
    add(userFolder(), {"udnie.model", "candy.t7.npz", "mine.npz"});
    EXPECT_EQ(listed(), (QStringList{"package/a.npz", "user/candy.t7.npz", "user/udnie.model",
                                     "package/wave.model", "user/mine.npz"}));
}

TEST_F(StyleFiles, AUserNameHidesEveryPackageFileOfThatName) {
    add(packageFolder(), {"a.npz", "b.npz", "a.model"});
    // The single user a.npz removes both package a.npz and package a.model, and it appears only
    // once, in the first position.
    add(userFolder(), {"a.npz"});
    EXPECT_EQ(listed(), (QStringList{"user/a.npz", "package/b.npz"}));
}

TEST_F(StyleFiles, EitherFolderMayBeMissing) {
    // With both folders missing the list is empty instead of failing.
    EXPECT_TRUE(Bundle::styleFiles().isEmpty());
    add(userFolder(), {"mine.model"});
    EXPECT_EQ(listed(), QStringList{"user/mine.model"});
    QDir(userFolder()).removeRecursively();
    add(packageFolder(), {"a.npz"});
    EXPECT_EQ(listed(), QStringList{"package/a.npz"});
}

TEST_F(StyleFiles, PackageInstalledInTheUserDataFolderIsListedOnce) {
    // A package under ~/.local: its share folder is the user's data folder.
    qputenv("XDG_DATA_HOME", (root_.path() + "/share").toUtf8());
    add(packageFolder(), {"a.npz", "b.model"});
    EXPECT_EQ(listed(), (QStringList{"package/a.npz", "package/b.model"}));
}
