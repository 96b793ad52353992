// SPDX-License-Identifier: GPL-3.0-or-later
#include "MainView.h"

#include "Desktop.h"
#include "Dispatch.h"
#include "DropArea.h"
#include "Files.h"
#include "MediaKinds.h"
#include "NotificationNames.h"
#include "Paths.h"
#include "ProgressIndicator.h"
#include "StatusTexts.h"
#include "StylePopup.h"
#include "StylePreviews.h"
#include "StylizeSession.h"
#include "Thumbnail.h"
#include "Updater.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace kanvo {

namespace {
QImage loadPicture(const QString& path) {
    if (!isRegularFile(path)) return {}; // a FIFO would block the window
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    // The window never needs more than a screenful; large pictures are decoded smaller.
    constexpr int kDisplaySide = 4096;
    // Pictures whose size the reader cannot tell beforehand are decoded at full size; an 8000×6000
    // picture is read as 4096×3072, keeping its aspect ratio.
    if (size.isValid() && (size.width() > kDisplaySide || size.height() > kDisplaySide)) {
        size.scale(kDisplaySide, kDisplaySide, Qt::KeepAspectRatio);
        reader.setScaledSize(size);
    }
    return reader.read();
}
} // namespace

// The popup must exist, so buildInterface runs before setModels, and the widgets must exist before
// bindSession routes the session's signals into them.
MainView::MainView(QWidget* parent) : QWidget(parent), session_(std::make_unique<StylizeSession>()) {
    buildInterface();
    popup->setModels(session_->models());
    bindSession();
    auto& nc = NotificationCenter::defaultCenter();
    // Neither handler reads the payload: the view takes the path from the drop area or the session
    // itself.
    observers_.push_back(nc.addObserver(Notifications::userClickedOnImage, [this](const Payload&) {
        runOnMainSync([this] { userClickedOnImage(); });
    }));
    observers_.push_back(nc.addObserver(Notifications::userDroppedImage, [this](const Payload&) {
        runOnMainSync([this] { takeInDroppedFile(); });
    }));
    // Updates are looked for on their own but only downloaded when asked, and a first check starts
    // as soon as the view is built.
    auto& updater = Updater::sharedUpdater();
    updater.setAutomaticallyChecksForUpdates(true);
    updater.setAutomaticallyDownloadsUpdates(false);
    updater.checkForUpdatesInBackground();
}

MainView::~MainView() {
    // Clearing the observer tokens first keeps later notifications from reaching a view that is
    // being torn down.
    observers_.clear();
    // The view goes first: a job winding down reports to nobody.
    session_->disconnect(this);
    session_.reset();
}

void MainView::buildInterface() {
    auto* layout = new QVBoxLayout(this);
    dropArea = new DropArea(this);
    dropArea->setToolTip(tr("Click to show the result in the file manager; press and hold (or hold B) to "
                            "see the picture it was made from"));
    // The stretch of 1 gives the picture area all spare height; the input line and the queue list
    // below stay hidden until refreshInputLabel or refreshQueue has something to show.
    layout->addWidget(dropArea, 1);
    inputLabel = new QLabel(this);
    inputLabel->setWordWrap(true);
    inputLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    inputLabel->hide();
    layout->addWidget(inputLabel);
    queueList = new QListWidget(this);
    queueList->setAccessibleName(tr("Queue"));
    queueList->setSelectionMode(QAbstractItemView::NoSelection);
    queueList->setMaximumHeight(110);
    queueList->hide();
    layout->addWidget(queueList);

    auto* row = new QHBoxLayout;
    popup = new StylePopup(this);
    // The caption is left untranslated because goButtonClicked and tryMovie compare it with "Stop"
    // to tell whether a job runs.
    goButton = new QPushButton(QStringLiteral("Go"), this);
    // As the default button, Go is pressed by Return.
    goButton->setDefault(true);
    goButton->setAutoDefault(true);
    goButton->setToolTip(tr("Stylize the media (Return)"));
    cameraButton = new QPushButton(tr("Camera"), this);
    cameraButton->setToolTip(tr("Take a picture with the camera"));
    settingsButton = new QPushButton(tr("Settings"), this);
    settingsButton->setToolTip(tr("Picture size and watermark"));
    row->addWidget(popup, 1);
    row->addWidget(cameraButton);
    row->addWidget(settingsButton);
    row->addWidget(goButton);
    layout->addLayout(row);

    progressBar = new ProgressIndicator(this);
    layout->addWidget(progressBar);
    explain = new QLabel(StatusTexts::start, this);
    explain->setWordWrap(true);
    explain->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(explain);

    connect(goButton, &QPushButton::clicked, this, [this] { goButtonClicked(); });
    connect(cameraButton, &QPushButton::clicked, this, [this] { cameraButtonClicked(); });
    connect(dropArea, &DropArea::dragRefused, this, [this](const QString& path) {
        // An empty path stands for a refused drag with no file to name, so only the generic
        // sentence can be said; otherwise whyNotUsable gives this file's reason.
        setStatus(path.isEmpty() ? tr("Only picture and movie files can be dropped here.")
                                 : whyNotUsable(path));
    });
    connect(settingsButton, &QPushButton::clicked, this, [this] { emit settingsRequested(); });
    connect(dropArea, &DropArea::held, this, &MainView::showBefore);
}

void MainView::bindSession() {
    StylizeSession* s = session_.get();
    // Every connection uses this view as its context, which is what lets the destructor drop all
    // of them with one disconnect(this).
    connect(s, &StylizeSession::statusChanged, this, &MainView::setStatus);
    connect(s, &StylizeSession::progress, this,
            [this](double fraction) { progressBar->setDoubleValue(fraction); });
    connect(s, &StylizeSession::pictureToShow, this, &MainView::showPictureAt);
    connect(s, &StylizeSession::styleShown, this,
            [this](const QString& model) { popup->chooseStyle(model); });
    connect(s, &StylizeSession::resultMade, this, &MainView::mediaCreated);
    connect(s, &StylizeSession::inputChanged, this, [this](const QString& path) {
        popup->previewInput(path);
        refreshInputLabel();
    });
    connect(s, &StylizeSession::idle, this, &MainView::resetControls);
    connect(s, &StylizeSession::progressWords, this, &MainView::setStatus);
    connect(s, &StylizeSession::queueChanged, this, &MainView::refreshQueue);
}

void MainView::resetControls() {
    progressBar->stopAnimation();
    progressBar->setDoubleValue(0);
    goButton->setText(QStringLiteral("Go"));
    // The label is refreshed here because a finished or stopped job can change which file is the
    // input.
    refreshInputLabel();
}

void MainView::refreshInputLabel() {
    const StylizeSession& s = *session_;
    QString text;
    if (s.hasQueue()) {
        int files = 0, working = 0;
        QString workingName;
        bool workingOnResult = false;
        // Refused files are left out of both counts; with the states made, refused, working and
        // waiting, files ends at 3 and working at 2, giving "file 2 of 3".
        for (const QueuedFile& f : s.queue()) {
            if (f.state == QueuedFile::State::refused) continue;
            ++files;
            if (f.state == QueuedFile::State::working) {
                working = files;
                workingName = QFileInfo(f.input).fileName();
                // The working file counts as a result when its current input is no longer the file
                // the user gave.
                workingOnResult = f.input != f.given;
            }
        }
        if (working > 0)
            text = (workingOnResult ? tr("Input: %1, the last result, file %2 of %3 in the queue")
                                    : tr("Input: %1, file %2 of %3 in the queue"))
                       .arg(workingName)
                       .arg(working)
                       .arg(files);
        else if (files > 0)
            text = s.inputIsResult()
                       ? tr("Input: the latest results of the %1 files in the queue (Back to the "
                            "original: Ctrl+Backspace)")
                             .arg(files)
                       : tr("Input: the %1 files in the queue").arg(files);
    } else if (!s.input().isEmpty()) {
        const QString name = QFileInfo(s.input()).fileName();
        text = s.inputIsResult() ? tr("Input: %1, the last result (Back to the original %2: Ctrl+Backspace)")
                                       .arg(name, QFileInfo(s.originalInput()).fileName())
                                 : tr("Input: %1").arg(name);
    }
    inputLabel->setText(text);
    inputLabel->setVisible(!text.isEmpty());
    // Emitted on every refresh, whether or not the text changed.
    emit inputStateChanged();
}

void MainView::refreshQueue() {
    const auto& queue = session_->queue();
    // The list is rebuilt whole each time; each row names the file the user gave, not its current
    // input.
    queueList->clear();
    for (const QueuedFile& f : queue)
        queueList->addItem(
            QStringLiteral("%1 \u2014 %2").arg(QFileInfo(f.given).fileName(), queueStateWords(f)));
    queueList->setVisible(!queue.empty());
    refreshInputLabel();
}

void MainView::showInput(const QString& path, bool movie) {
    if (movie) {
        const auto thumb = movieThumbnail(path, 8192);
        // A movie shows the frame movieThumbnail gives, or an empty picture when none comes back.
        dropArea->setImage(thumb ? *thumb : QImage());
    } else {
        dropArea->setImage(loadPicture(path));
    }
}

bool MainView::backToOriginal() {
    // The before view is left first, or a later showBefore(false) would put the old result back
    // over the restored original.
    if (showingBefore_) showBefore(false);
    // When the session refuses, the picture and the status line stay as they were.
    if (!session_->backToOriginal()) return false;
    showInput(session_->input(), session_->inputIsMovie());
    setStatus(StatusTexts::hitGo);
    return true;
}

void MainView::showBefore(bool on) {
    // Repeated calls with the same value do nothing, so holding and releasing may report several
    // times.
    if (on == showingBefore_) return;
    if (on) {
        const QString from = session_->madeFrom();
        // Nothing is shown while a job runs or when the shown picture was not made from another
        // one.
        if (from.isEmpty() || session_->isRunning()) return;
        // The shown result is kept so that releasing puts it back without reading the file again.
        afterImage_ = dropArea->image();
        showingBefore_ = true;
        showInput(from, isMoviePath(from));
    } else {
        showingBefore_ = false;
        dropArea->setImage(afterImage_);
        afterImage_ = QImage();
    }
}

void MainView::setStatus(const QString& text) {
    explain->setText(text);
}

void MainView::showPictureAt(const QString& path) {
    dropArea->setImage(loadPicture(path));
}

// ---------------------------------------------------------------- taking in media

void MainView::openSelected() {
    QStringList patterns;
    for (const QString& ext : dropArea->fileTypes())
        patterns << QStringLiteral("*.") + ext << QStringLiteral("*.") + ext.toUpper();
    const QString filters = tr("Pictures and movies (%1)").arg(patterns.join(QLatin1Char(' '))) +
                            QStringLiteral(";;") + tr("All files (*)");
    // Several files chosen at once make a queue.
    const QStringList paths = QFileDialog::getOpenFileNames(window(), tr("Open"), picturesFolder(), filters);
    if (paths.isEmpty()) return;
    dropArea->doSetDroppedFilePaths(paths);
    // Posting the drop notification sends opened files through takeInDroppedFile, the same way a
    // drop goes.
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
}

void MainView::cameraButtonClicked() {
    if (!snapshotTaker_) return;
    // The button stays disabled while the snapshot is taken, so a second click cannot start
    // another.
    cameraButton->setEnabled(false);
    QString failure;
    const QString path = snapshotTaker_(picturesFolder(), &failure);
    // cameraButton is a QPointer, so nothing is re-enabled if the button was destroyed while the
    // snapshot taker ran.
    if (cameraButton) cameraButton->setEnabled(true);
    // A snapshot that made no file takes nothing in: the current input stays, and the status
    // line says why (nothing when the capture was cut short by quitting).
    if (path.isEmpty()) {
        if (!failure.isEmpty()) setStatus(failure);
        return;
    }
    dropArea->doSetDroppedFilePath(path);
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
}

void MainView::takeInDroppedFile() {
    if (showingBefore_) showBefore(false);
    // More than one dropped path makes a queue; one path or none goes on below.
    if (dropArea->droppedFilePaths().size() > 1) {
        takeInQueue(dropArea->droppedFilePaths());
        return;
    }
    const QString path = dropArea->getDroppedPath();
    const StylizeSession::Intake in = session_->takeInput(path);
    // The label is refreshed before the outcome is checked, so it follows the session whether or
    // not the file was taken in.
    refreshInputLabel();
    if (!in.taken) {
        // An empty path means nothing was dropped, and the window is left as it is apart from the
        // previews.
        if (!path.isEmpty()) {
            // Say why the file was not taken in rather than leaving an empty window.
            dropArea->doSetDroppedFilePath(QString());
            dropArea->setImage(QImage());
            resetControls();
            setStatus(in.status);
        }
        popup->previewInput({});
        return;
    }
    showInput(path, in.movie);
    setStatus(in.status);
    // Tool options go to the previews first because StylePreviews::setInput copies the options at
    // the moment it starts a round.
    popup->previews()->setToolOptions(StylizeSession::toolOptions());
    popup->previewInput(path);
}

void MainView::takeInQueue(const QStringList& paths) {
    const StylizeSession::Intake in = session_->takeInputs(paths);
    setStatus(in.status);
    if (!in.taken) {
        resetControls();
        dropArea->clearImage();
        popup->previewInput({});
        return;
    }
    // The session's input is the queue's current file, which is not necessarily the first of the
    // paths.
    showInput(session_->input(), in.movie);
    popup->previews()->setToolOptions(StylizeSession::toolOptions());
    popup->previewInput(session_->input());
}

void MainView::userClickedOnImage() {
    QString path = session_->lastResult();
    // The last result is revealed when there is one; otherwise the dropped file is.
    if (path.isEmpty()) path = dropArea->getDroppedPath();
    if (path.isEmpty()) return;
    // The answer comes later on this thread, and only a failure is said.
    QPointer<MainView> self(this);
    // self turns null if the view is destroyed before the answer comes, and the callback then does
    // nothing.
    revealInFileManager(path, [self, path](const QString& failure) {
        if (self && !failure.isEmpty())
            self->setStatus(
                tr("%1 could not be shown in the file manager: %2").arg(QFileInfo(path).fileName(), failure));
    });
}

// ---------------------------------------------------------------- Go and Stop

void MainView::goButtonClicked() {
    // "Stop" is shown only while a job runs, so the same button stops it.
    if (goButton->text() == QLatin1String("Stop")) {
        userHitStop();
        return;
    }
    if (showingBefore_) showBefore(false);
    showJobStarted(session_->go(popup->chosenStyle()));
}

void MainView::tryMovie(double seconds, double from) {
    if (goButton->text() == QLatin1String("Stop")) return; // one job at a time
    if (showingBefore_) showBefore(false);
    showJobStarted(session_->tryMovie(popup->chosenStyle(), seconds, from));
}

void MainView::showJobStarted(bool started) {
    if (!started) {
        resetControls();
        return;
    }
    goButton->setText(QStringLiteral("Stop"));
    // A maximum of 1.0 matches the fractions the session's progress signal passes on, so 0.5 fills
    // half the bar.
    progressBar->setMaxValue(1.0);
    progressBar->setDoubleValue(0);
    progressBar->startAnimation();
    // Back to the original is not offered while a job runs, so listeners are told that its state
    // may have changed.
    emit inputStateChanged();
}

void MainView::userHitStop() {
    session_->stop();
    if (session_->hasQueue()) {
        // The rest of the queue waits as it is; the next Go goes on with the stopped file.
        resetControls();
        // The stopped file's own picture replaces whatever partial result was on show.
        showInput(session_->input(), session_->inputIsMovie());
        setStatus(StatusTexts::stopped);
        return;
    }
    setStatus(StatusTexts::dragMedia);
    dropArea->clearImage();
    resetControls();
    // The dropped file is taken in again for the next Go; one that can no longer be taken
    // in has said why instead.
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
    if (!dropArea->getDroppedPath().isEmpty()) setStatus(StatusTexts::stopped);
}

} // namespace kanvo
