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
