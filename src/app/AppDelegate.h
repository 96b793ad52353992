#pragma once

#include <QMainWindow>
#include <QObject>

namespace kanvo {

class ViewController;
class SettingsViewController;

// The main window: the controller's view, the File menu (Open, Settings, Quit) and the
// Help menu (Check for Updates). Closing it stops a running job before the window goes.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ViewController* viewController() const { return viewController_; }
    QAction* checkForUpdatesMenuItem() const { return checkForUpdates_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showSettings();

    ViewController* viewController_ = nullptr;
    SettingsViewController* settings_ = nullptr;
    QAction* checkForUpdates_ = nullptr;
};

// The application delegate: closing the last window ends the application.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
};

} // namespace kanvo
