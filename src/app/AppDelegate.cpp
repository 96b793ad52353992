#include "AppDelegate.h"

#include "Bundle.h"
#include "SettingsViewController.h"
#include "Snapshot.h"
#include "Updater.h"
#include "ViewController.h"

#include <QCloseEvent>
#include <QIcon>
#include <QKeySequence>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>

namespace kanvo {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Kanvo"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("kanvo")));
    viewController_ = new ViewController(this);
    setCentralWidget(viewController_);
    viewController_->setSnapshotTaker([this](const QString& folder) {
        Snapshot snapshot(makeDefaultCameraBackend());
        return snapshot.saveImageToPath(folder);
    });

    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* open = file->addAction(tr("&Open\u2026"), this, [this] { viewController_->openSelected(); });
    open->setShortcut(QKeySequence::Open);
    file->addAction(tr("&Settings\u2026"), this, [this] { showSettings(); });
    file->addSeparator();
    QAction* quit = file->addAction(tr("&Quit"), this, [this] { close(); });
    quit->setShortcut(QKeySequence::Quit);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    checkForUpdates_ = help->addAction(tr("Check for &Updates\u2026"), this,
                                       [] { Updater::sharedUpdater().checkForUpdatesInBackground(); });

    // Return and Enter press Go from anywhere in the window, as a dialog's default button
    // would (a button's default flag works only inside dialogs).
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter),
                                     QKeySequence(Qt::KeypadModifier | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            QPushButton* go = viewController_->goButton;
            if (go && go->isEnabled() && go->isVisible()) go->click();
        });
    }

    connect(viewController_, &ViewController::settingsRequested, this, [this] { showSettings(); });
    resize(640, 560);
}

void MainWindow::showSettings() {
    if (!settings_) settings_ = new SettingsViewController(this);
    settings_->open(); // window-modal; every showing reloads the stored settings
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A running job is stopped, and its style tool with it, before the window goes.
    viewController_->stopAndWait(10000);
    event->accept();
}

} // namespace kanvo
