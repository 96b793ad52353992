// SPDX-License-Identifier: GPL-3.0-or-later
#include "DropArea.h"
#include "MainView.h"
#include "MainWindow.h"
#include "Paths.h"
#include "StatusTexts.h"
#include "StylePopup.h"
#include "TestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

using namespace kanvo;

namespace {

// Flattens the menu bar into lines: each menu's title, then its items indented by two spaces, so
// items can be told apart from menus.
QStringList menuTexts(const QMenuBar* bar) {
    QStringList out;
    for (QAction* menu : bar->actions()) {
        out << menu->text();
        if (menu->menu())
            for (QAction* a : menu->menu()->actions())
                out << "  " + a->text();
    }
    return out;
}

// Runs `inspect` on the file dialog once openSelected() has shown it; the inspector ends it.
void whenFileDialogShows(const std::function<void(QFileDialog*)>& inspect, bool* seen) {
    // getOpenFileName blocks its caller inside its own modal loop. The dialog is therefore found
    // from a timer, which keeps firing inside that loop.
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, inspect, seen] {
        QFileDialog* dialog = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
        if (dialog) {
            poll->stop();
            // Stops polling once the dialog is found, so the inspector runs only once.
            poll->deleteLater();
            *seen = true;
            inspect(dialog);
        }
    });
    poll->start();
    // Never wait forever: a dialog that never shows fails the test instead of hanging it.
    QTimer::singleShot(10000, qApp, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QFileDialog*>(w) && w->isVisible()) w->close();
    });
}

} // namespace

TEST(WindowMenus, HelpHoldsAboutWithVersionLicenceAndStyleCredits) {
    // A known version, so the About text can be matched against it.
    QCoreApplication::setApplicationVersion("9.8.7");
    MainWindow window;
    const QStringList menus = menuTexts(window.menuBar());
    EXPECT_TRUE(menus.contains("  &About Kanvo")) << menus.join('|').toStdString();
    // No menu may offer an update item.
    EXPECT_FALSE(menus.join('|').contains("Update")) << menus.join('|').toStdString();

    window.aboutMenuItem()->trigger();
    QMessageBox* box = nullptr;
    // The About box shows up through the event loop, so the test waits until it is visible.
    ASSERT_TRUE(test::waitUntil([&] {
        box = window.findChild<QMessageBox*>();
        return box && box->isVisible();
    }));
    const QString text = box->text();
    EXPECT_TRUE(text.contains("Kanvo 9.8.7")) << text.toStdString();
    EXPECT_TRUE(text.contains("GNU General Public License, version 3")) << text.toStdString();
    // The build tree's package carries the styles' credits.
    EXPECT_TRUE(text.contains("ml5")) << text.toStdString();
    EXPECT_TRUE(text.contains("research use with attribution")) << text.toStdString();
    box->close();
}

TEST(WindowMenus, OpenStartsInPicturesWithPicturesAndMoviesFilter) {
    MainWindow window;
    MainView* vc = window.mainView();
    bool seen = false;
    QString directory;
    QStringList filters;
    // The inspector is armed before openSelected, because that call doesn't return until the
    // dialog closes.
    whenFileDialogShows(
        [&](QFileDialog* dialog) {
            directory = dialog->directory().absolutePath();
            filters = dialog->nameFilters();
            dialog->reject();
        },
        &seen);
    vc->openSelected();
    ASSERT_TRUE(seen);
    EXPECT_EQ(directory, QDir(picturesFolder()).absolutePath());
    ASSERT_FALSE(filters.isEmpty());
    EXPECT_TRUE(filters.first().startsWith("Pictures and movies (")) << filters.first().toStdString();
    for (const QString& ext : vc->dropArea->fileTypes()) {
        // Each accepted extension must appear in the first filter in lower case followed by a
        // space, and also in upper case.
        EXPECT_TRUE(filters.first().contains("*." + ext + " ")) << ext.toStdString();
        EXPECT_TRUE(filters.first().contains("*." + ext.toUpper())) << ext.toStdString();
    }
}

TEST(WindowMenus, CancelledOpenChangesNothing) {
    MainWindow window;
    MainView* vc = window.mainView();
    bool seen = false;
    whenFileDialogShows([](QFileDialog* dialog) { dialog->reject(); }, &seen);
    vc->openSelected();
    EXPECT_TRUE(seen);
    // Rejecting the dialog leaves no dropped path behind.
    EXPECT_TRUE(vc->dropArea->getDroppedPath().isEmpty());
}

TEST(WindowMenus, PopupListsTheUsersOwnStyles) {
    // The test's own data folder (set up by the test main) is the user's.
    test::writeFile(QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath("kanvo/models/my_own.model"), "x");
    MainWindow window;
    QComboBox* popup = window.mainView()->popup;
    ASSERT_GE(popup->count(), 2);
    EXPECT_EQ(popup->itemText(popup->count() - 2), "my_own");
    EXPECT_EQ(popup->itemText(popup->count() - 1), StatusTexts::runAllModels);
}

TEST(WindowKeys, ReturnInTheOpenPopupOnlyChoosesAndElsewherePressesGo) {
    // At least one style besides "Run all models", whatever the package holds.
    test::writeFile(QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath("kanvo/models/my_own.model"), "x");
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    MainView* vc = window.mainView();
    QComboBox* popup = vc->popup;
    ASSERT_GE(popup->count(), 2);
    int goPresses = 0;
    QObject::connect(vc->goButton, &QPushButton::clicked, [&] { ++goPresses; });

    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        // Starts on the last row so that Home visibly moves the highlight to row 0.
        popup->setCurrentIndex(popup->count() - 1);
        popup->setFocus();
        popup->showPopup();
        ASSERT_TRUE(test::waitUntil([&] { return popup->view()->isVisible(); }));
        QWidget* list = QApplication::focusWidget();
        ASSERT_TRUE(list);
        // Home moves the highlight to the first style, and the key then chooses it without
        // pressing Go.
        QTest::keyClick(list, Qt::Key_Home); // highlight the first style
        QTest::keyClick(list, key);
        EXPECT_TRUE(test::waitUntil([&] { return !popup->view()->isVisible(); }));
        EXPECT_EQ(popup->currentIndex(), 0) << "Return chooses the highlighted entry";
        EXPECT_EQ(goPresses, 0) << "choosing a style must not press Go";
    }

    // With the pop-up closed, Return presses Go from anywhere in the window.
    QTest::keyClick(popup, Qt::Key_Return);
    // Return on the closed pop-up reaches Go as the window's default button.
    EXPECT_EQ(goPresses, 1);
    // Enter on another button also presses Go.
    QTest::keyClick(vc->cameraButton, Qt::Key_Enter);
    EXPECT_EQ(goPresses, 2);
}
