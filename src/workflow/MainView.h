// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "NotificationCenter.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace kanvo {

class DropArea;
class ProgressIndicator;
class StylePopup;
class StylizeSession;

// The main window's view: the picture area, the line naming the input, the queue's list
// (shown when several files were given), the style pop-up, the buttons, the progress bar
// and the status line, bound to a StylizeSession that does the work. It takes in what is
// dropped, opened or snapped, passes Go and Stop on, and shows what the session reports.
class MainView : public QWidget {
    Q_OBJECT
public:
    explicit MainView(QWidget* parent = nullptr);
    ~MainView() override;

    // The widgets (owned by this widget's layout).
    QPointer<DropArea> dropArea;
    QPointer<StylePopup> popup;
    QPointer<QLabel> explain;
    QPointer<ProgressIndicator> progressBar;
    QPointer<QPushButton> goButton;
    QPointer<QPushButton> settingsButton;
    QPointer<QPushButton> cameraButton;
    QPointer<QLabel> inputLabel;     // which file is the input, and whether it is the last result
    QPointer<QListWidget> queueList; // the queue's files and their states

    StylizeSession& session() const { return *session_; }

    void openSelected();
    void cameraButtonClicked();
    void goButtonClicked();
    // Makes the file the user gave the input again (every file of a queue); false when
    // there is nothing to go back to or a job runs.
    bool backToOriginal();
    // While `on`, the picture area shows the picture the shown result was made from.
    void showBefore(bool on);
    bool showingBefore() const { return showingBefore_; }
    // A test render of the movie input with the chosen style: `seconds` from `from` on.
    void tryMovie(double seconds, double from = 0);

    // How the camera button takes a still: folder in, file path out; "" when none, with the
    // reason in words in *failure (left empty when there is nothing to tell).
    using SnapshotTaker = std::function<QString(const QString& folder, QString* failure)>;
    void setSnapshotTaker(SnapshotTaker taker) { snapshotTaker_ = std::move(taker); }

signals:
    void settingsRequested();
    // Whether "Back to the original" has anything to go back to may have changed.
    void inputStateChanged();
    // A new output file was made (main thread).
    void mediaCreated(const QString& path);

private:
    void buildInterface();
    void bindSession();
    // Takes in the drop area's file: the session checks it, the view shows it.
    void takeInDroppedFile();
    void takeInQueue(const QStringList& paths);
    void showInput(const QString& path, bool movie);
    void refreshInputLabel();
    void refreshQueue();
    void userClickedOnImage();
    void userHitStop();
    void showPictureAt(const QString& path);
    void setStatus(const QString& text);
    // The controls as they are between jobs: bar empty and still, the button says Go.
    void resetControls();
    // The controls once a job was asked for: Stop and a moving bar, or back to Go.
    void showJobStarted(bool started);

    std::unique_ptr<StylizeSession> session_;
    std::vector<NotificationCenter::Token> observers_;
    SnapshotTaker snapshotTaker_;
    bool showingBefore_ = false;
    QImage afterImage_; // what the picture area showed before showBefore(true)
};

} // namespace kanvo
