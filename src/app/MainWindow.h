// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMainWindow>

namespace kanvo {

class MainView;
class SettingsPanel;

// The main window: the controller's view, the File menu (Open, Back to the original,
// Settings, Quit) and the Help menu (About Kanvo). Holding B shows the picture the result
// was made from. Closing it stops a running job before the window goes.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    MainView* mainView() const { return mainView_; }
    QAction* aboutMenuItem() const { return about_; }
    QAction* backToOriginalMenuItem() const { return backToOriginal_; }
    // Movie > Try 3 Seconds: a test render of the movie input's first seconds.
    QAction* tryMovieMenuItem() const { return tryMovie_; }
    static constexpr double kTrialSeconds = 3;
    // The text of the About box: version, licence and the installed styles' credits.
    static QString aboutText();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showSettings();
    void showAbout();

    MainView* mainView_ = nullptr;
    SettingsPanel* settings_ = nullptr;
    QAction* about_ = nullptr;
    QAction* backToOriginal_ = nullptr;
    QAction* tryMovie_ = nullptr;
};

} // namespace kanvo
