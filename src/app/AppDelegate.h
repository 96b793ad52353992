// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMainWindow>
#include <QObject>

namespace kanvo {

class ViewController;
class SettingsViewController;

// The main window: the controller's view, the File menu (Open, Settings, Quit) and the
// Help menu (About Kanvo). Closing it stops a running job before the window goes.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ViewController* viewController() const { return viewController_; }
    QAction* aboutMenuItem() const { return about_; }
    // The text of the About box: version, licence and the installed styles' credits.
    static QString aboutText();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showSettings();
    void showAbout();

    ViewController* viewController_ = nullptr;
    SettingsViewController* settings_ = nullptr;
    QAction* about_ = nullptr;
};

// The application delegate: closing the last window ends the application.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
};

} // namespace kanvo
