// SPDX-License-Identifier: GPL-3.0-or-later
#include "MainView.h"

#include "Bundle.h"
#include "Desktop.h"
#include "Dispatch.h"
#include "DropArea.h"
#include "Files.h"
#include "MediaKinds.h"
#include "NotificationNames.h"
#include "Paths.h"
#include "ProgressIndicator.h"
#include "SettingsKeys.h"
#include "StatusTexts.h"
#include "StylePreviews.h"
#include "Thumbnail.h"
#include "Updater.h"
#include "UserDefaults.h"
#include "WorkingFolder.h"

#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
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
    if (size.isValid() && (size.width() > kDisplaySide || size.height() > kDisplaySide)) {
        size.scale(kDisplaySide, kDisplaySide, Qt::KeepAspectRatio);
        reader.setScaledSize(size);
    }
    return reader.read();
}
} // namespace

MainView::MainView(QWidget* parent) : QWidget(parent) {
    buildInterface();
    viewDidLoad();
}

MainView::~MainView() {
    stopAndWait(10000);
    observers_.clear();
    // A queue that is still busy after the wait would block here forever on a main-thread
    // call it makes; leave it to the exiting process rather than hang.
    for (auto& q : queues_)
        if (!q->isDrained()) new std::shared_ptr<SerialQueue>(std::move(q));
}

void MainView::buildInterface() {
    auto* layout = new QVBoxLayout(this);
    dropArea = new DropArea(this);
    layout->addWidget(dropArea, 1);

    auto* row = new QHBoxLayout;
    popup = new QComboBox(this);
    popup->setToolTip(tr("Style to paint with"));
    popup->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Return and Enter in the open list choose the entry and nothing else: the window's Go
    // shortcut must not see them.
    popup->view()->installEventFilter(this);
    goButton = new QPushButton(QStringLiteral("Go"), this);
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
        setStatus(path.isEmpty() ? tr("Only picture and movie files can be dropped here.")
                                 : whyNotUsable(path));
    });
    connect(settingsButton, &QPushButton::clicked, this, [this] { emit settingsRequested(); });
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && popup && watched == popup->view()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Accepting the override hands the key to the list, which chooses the entry.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) event->accept();
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- loading

void MainView::viewDidLoad() {
    if (!UserDefaults::contains(SettingsKeys::allStylesOneVideo))
        UserDefaults::setBool(SettingsKeys::allStylesOneVideo, true);
    modelURLS = StylizeJob::installedModels();
    populatePopup();
    // Each style's entry shows the input in that style once its preview is made; the
    // styled delegate draws the list's icons at the view's icon size.
    previews_ = std::make_unique<StylePreviews>();
    previews_->setModels(modelURLS);
    popup->setItemDelegate(new QStyledItemDelegate(popup));
    popup->view()->setIconSize(QSize(64, 48));
    connect(previews_.get(), &StylePreviews::previewReady, this,
            [this](const QString& modelPath, const QImage& preview) {
                const qsizetype index = modelURLS.indexOf(modelPath);
                // The entries are the styles in modelURLS' order, then "Run all models".
                if (index >= 0 && index < popup->count() - 1)
                    popup->setItemIcon(int(index), QIcon(QPixmap::fromImage(preview)));
            });
    resetUI();
    setField(imageLastCreated_, inputImage());
    registerObservers();
    auto& updater = Updater::sharedUpdater();
    updater.setAutomaticallyChecksForUpdates(true);
    updater.setAutomaticallyDownloadsUpdates(false);
    updater.checkForUpdatesInBackground();
}

void MainView::registerObservers() {
    auto& nc = NotificationCenter::defaultCenter();
    observers_.push_back(
        nc.addObserver(Notifications::displayImage, [this](const Payload& p) { displayImage(p); }));
    observers_.push_back(
        nc.addObserver(Notifications::movieProgress, [this](const Payload& p) { netData2(p); }));
    observers_.push_back(nc.addObserver(Notifications::toolText, [this](const Payload& p) { netData(p); }));
    observers_.push_back(nc.addObserver(Notifications::userClickedOnImage, [this](const Payload&) {
        runOnMainSync([this] { userClickedOnImage(); });
    }));
    observers_.push_back(nc.addObserver(Notifications::userDroppedImage, [this](const Payload&) {
        runOnMainSync([this] { userDroppedImage(); });
    }));
}

QString MainView::modelTitle(const QString& modelPath) {
    return StylizeJob::modelTitle(modelPath);
}

void MainView::populatePopup() {
    popup->clear();
    for (const QString& url : modelURLS)
        popup->addItem(modelTitle(url), url);
    popup->addItem(StatusTexts::runAllModels);
    popup->setCurrentIndex(popup->count() - 1);
}

void MainView::resetUI() {
    progressBar->stopAnimation();
    progressBar->setDoubleValue(0);
    goButton->setText(QStringLiteral("Go"));
}

void MainView::setStatus(const QString& text) {
    explain->setText(text);
}

void MainView::openSelected() {
    QStringList patterns;
    for (const QString& ext : dropArea->fileTypes())
        patterns << QStringLiteral("*.") + ext << QStringLiteral("*.") + ext.toUpper();
    const QString filters = tr("Pictures and movies (%1)").arg(patterns.join(QLatin1Char(' '))) +
                            QStringLiteral(";;") + tr("All files (*)");
    const QString path = QFileDialog::getOpenFileName(window(), tr("Open"), picturesFolder(), filters);
    if (path.isEmpty()) return;
    dropArea->doSetDroppedFilePath(path);
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
}

void MainView::cameraButtonClicked() {
    if (!snapshotTaker_) return;
    cameraButton->setEnabled(false);
    QString failure;
    const QString path = snapshotTaker_(picturesFolder(), &failure);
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

bool MainView::isMoviePath(const QString& path) {
    return kanvo::isMoviePath(path);
}

void MainView::userDroppedImage() {
    const QString path = dropArea->getDroppedPath();
    setInputImage(path);
    if (path.isEmpty()) {
        previewInput({});
        return;
    }
    if (const QString why = whyNotUsable(path); !why.isEmpty()) {
        // Say why the file was not taken in rather than leaving an empty window.
        dropArea->doSetDroppedFilePath(QString());
        setInputImage(QString());
        dropArea->setImage(QImage());
        resetUI();
        setStatus(why);
        previewInput({});
        return;
    }
    if (isMoviePath(path)) {
        isVideo = true;
        const auto thumb = largeThumbnail(path);
        dropArea->setImage(thumb ? *thumb : QImage());
        setStatus(StatusTexts::hitGo);
        previewInput(path);
        return;
    }
    dropArea->setImage(loadPicture(path));
    isVideo = false;
    const auto size = largestPixelSize(dropArea->getDroppedPath());
    if (!size) {
        dropArea->doSetDroppedFilePath(QString());
        setInputImage(QString());
        resetUI();
        setStatus(tr("%1 is not a picture that can be read.").arg(QFileInfo(path).fileName()));
        previewInput({});
        return;
    }
    if (size->width() == 0 || size->height() == 0) {
        previewInput({});
        return;
    }
    setStatus(StatusTexts::hitGo);
    previewInput(path);
}

void MainView::setStylePreviewsEnabled(bool on) {
    previewsEnabled_ = on;
    if (!on) previewInput({});
}

void MainView::previewInput(const QString& path) {
    if (!previews_) return;
    // Stop re-announces the input it had: its previews stay as they are.
    if (previewsEnabled_ && !path.isEmpty() && path == previews_->input()) return;
    for (int i = 0; i < popup->count(); ++i)
        popup->setItemIcon(i, QIcon());
    if (previewsEnabled_ && !path.isEmpty())
        previews_->setInput(path);
    else
        previews_->cancel();
}

void MainView::takeResultAsInput() {
    setInputImage(imageLastCreated());
    previewInput(imageLastCreated());
}

std::optional<QSize> MainView::largestPixelSize(const QString& path) {
    QFileInfo fi(path);
    if (!fi.isFile() || !fi.isReadable()) return std::nullopt;
    QImageReader reader(path);
    if (!reader.canRead()) return std::nullopt;
    int w = 0, h = 0;
    bool any = false;
    do {
        QSize s = reader.size();
        if (!s.isValid()) {
            const QImage img = reader.read();
            if (img.isNull()) break;
            s = img.size();
        }
        any = true;
        w = std::max(w, s.width());
        h = std::max(h, s.height());
    } while (reader.jumpToNextImage());
    if (!any) return std::nullopt;
    return QSize(w, h);
}

std::optional<QImage> MainView::largeThumbnail(const QString& path) {
    return movieThumbnail(path, 8192);
}

void MainView::userClickedOnImage() {
    QString path = imageLastCreated();
    if (path.isEmpty()) path = dropArea->getDroppedPath();
    if (path.isEmpty()) return;
    // The answer comes later on this thread, and only a failure is said.
    QPointer<MainView> self(this);
    revealInFileManager(path, [self, path](const QString& failure) {
        if (self && !failure.isEmpty())
            self->setStatus(
                tr("%1 could not be shown in the file manager: %2").arg(QFileInfo(path).fileName(), failure));
    });
}

void MainView::showPictureAt(const QString& path) {
    dropArea->setImage(loadPicture(path));
}

void MainView::displayImage(const Payload& payload) {
    const QString* path = payloadString(payload);
    if (!path) return;
    const QString copy = *path;
    runOnMainSync([this, copy] { showPictureAt(copy); });
}

// ---------------------------------------------------------------- Go and Stop

void MainView::goButtonClicked() {
    if (goButton->text() == QLatin1String("Stop")) {
        userHitStop();
        return;
    }
    if (dropArea->getDroppedPath().isEmpty()) {
        setStatus(StatusTexts::dragMedia);
        resetUI();
        return;
    }
    if (!isVideo && !pixelBudget()) {
        setStatus(
            tr("The picture size limit in the settings (%1 megapixels) is not usable; set a positive number.")
                .arg(getMaxMegaPixels()));
        resetUI();
        return;
    }
    goButton->setText(QStringLiteral("Stop"));
    terminating = false;
    setStatus(StatusTexts::crunching);
    progressBar->startAnimation();
    lastPayloadValue = 0;
    jobFailures_.clear();
    jobLastError_.clear();
    jobMadeSomething_ = false;

    const int index = popup->currentIndex();
    const bool allModels =
        popup->count() == 0 || index < 0 || index == popup->count() - 1 || index >= modelURLS.size();
    QString modelPath;
    if (allModels) {
        progressBar->setMaxValue(32.0 * double(modelURLS.size()));
    } else {
        progressBar->setMaxValue(32.0);
        modelPath = modelURLS.at(index);
    }

    // A job started right after a Stop waits on its own queue until the stopped one has
    // returned, so the two never share the runner, the working folder or these fields.
    std::erase_if(queues_, [](const auto& q) { return q->isDrained(); });
    std::vector<std::shared_ptr<SerialQueue>> earlier = queues_;
    auto queue = std::make_shared<SerialQueue>(QStringLiteral("netQueue"));
    queues_.push_back(queue);
    std::shared_ptr<StylizeJob> job = makeJob(modelPath);
    job_ = job;
    queue->async([this, earlier, job] {
        for (const auto& q : earlier)
            q->waitUntilDrained();
        runJob(*job);
        runOnMainAsync([this, job] { endJob(job->isStopped()); });
    });
}

std::shared_ptr<StylizeJob> MainView::makeJob(const QString& modelPath) {
    StylizeRequest request;
    runOnMainSync([&] {
        if (inputImage().isEmpty()) setInputImage(dropArea->getDroppedPath());
        request.input = inputImage();
        request.movie = isVideo;
        request.models = modelURLS;
    });
    request.style = modelPath;
    request.settings = jobSettings();
    request.outputFolder = outputFolder();
    return std::make_shared<StylizeJob>(std::move(request));
}

void MainView::runJob(StylizeJob& job) {
    if (job.request().input.isEmpty()) {
        runOnMainSync([this] {
            setStatus(StatusTexts::dragMedia);
            resetUI();
        });
        return;
    }
    const bool allModels = job.request().style.isEmpty();
    const qsizetype styleCount = job.request().models.size();
    // The job's signals arrive on the job's thread; every change of the window is made on
    // the main thread while the job waits.
    QObject::connect(
        &job, &StylizeJob::styleStarted, &job,
        [this](const QString& model) { runOnMainSync([&] { emit modelStarted(model); }); },
        Qt::DirectConnection);
    QObject::connect(
        &job, &StylizeJob::failed, &job,
        [this, &job](const QString& model, const QString& text) {
            if (!model.isEmpty()) return; // a style's failure is reported with its completion
            runOnMainSync([&] {
                if (!job.isStopped()) setStatus(text);
                resetUI();
            });
        },
        Qt::DirectConnection);
    QObject::connect(
        &job, &StylizeJob::styleFinished, &job,
        [this, &job, allModels, styleCount](const StylizeJob::Outcome& outcome) {
            if (job.isStopped()) return; // a stopped job reports nothing
            runOnMainSync([&] {
                lastOutcome_ = outcome;
                setField(editableInputImage_, outcome.preparedPath);
                setField(outputImage_, outcome.outputPath);
                if (!allModels) {
                    if (!outcome.made && !outcome.stopped && !terminating) {
                        jobFailures_ << modelTitle(outcome.modelPath);
                        jobLastError_ = outcome.error;
                    }
                    showResult();
                    return;
                }
                showResultOfModel(outcome.modelPath);
                // The one movie holds every style. With a single style its completion above
                // has already announced it; announcing twice would say the same thing again.
                if (outcome.holdsAllStyles && styleCount > 1) finishAllModels();
            });
        },
        Qt::DirectConnection);
    job.run();
}

void MainView::endJob(bool cancelled) {
    // The prepared copy went with the job's folder.
    setField(editableInputImage_, QString());
    if (!cancelled) {
        lastJobSucceeded_ = jobFailures_.isEmpty() && jobMadeSomething_;
        lastJobFailures_ = jobFailures_;
    } else {
        lastJobSucceeded_ = false;
    }
    emit jobEnded();
}

void MainView::userHitStop() {
    terminating = true;
    if (job_) job_->cancel();
    setStatus(StatusTexts::dragMedia);
    goButton->setText(QStringLiteral("Go"));
    NotificationCenter::defaultCenter().post(Notifications::stop);
    dropArea->clearImage();
    setField(imageLastCreated_, QString());
    resetUI();
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
    // The input taken in again is ready for the next Go; one that can no longer be taken in
    // has said why instead.
    if (!dropArea->getDroppedPath().isEmpty()) setStatus(StatusTexts::stopped);
}

// ---------------------------------------------------------------- progress and completion

void MainView::netData(const Payload& payload) {
    if (terminating) return;
    const QString* text = payloadString(payload);
    if (!text) return;
    const double pieces = double(text->count(QLatin1Char('\n')) + 1);
    runOnMainSync([this, pieces] {
        if (!isVideo)
            progressBar->incrementBy(pieces);
        else
            progressBar->incrementBy(pieces * lastProgress * 0.03125);
    });
}

void MainView::netData2(const Payload& payload) {
    if (terminating) return;
    const double* f = payloadNumber(payload);
    if (!f) return;
    const double fraction = *f;
    runOnMainSync([this, fraction] {
        progressBar->setMaxValue(1.0);
        lastProgress = fraction - lastPayloadValue;
        lastPayloadValue = fraction;
        progressBar->setDoubleValue(fraction);
    });
}

void MainView::showResult() {
    if (terminating) return;
    if (!lastOutcome_.made) {
        // Nothing new was made: say so, and keep the input as it was.
        if (!lastOutcome_.stopped) {
            setStatus(StylizeJob::failureText(lastOutcome_.modelPath, lastOutcome_.error));
        }
        resetUI();
        return;
    }
    jobMadeSomething_ = true;
    setField(imageLastCreated_, outputImage());
    emit mediaCreated(outputImage());
    if (!isVideo) showPictureAt(outputImage());
    setStatus(StatusTexts::created);
    showCompletedNotification();
    resetUI();
    takeResultAsInput();
}

void MainView::showResultOfModel(const QString& modelURL) {
    const qsizetype i = modelURLS.indexOf(modelURL);
    if (i >= 0) popup->setCurrentIndex(int(i));
    if (terminating) return;
    const bool last = !modelURLS.isEmpty() && modelURL == modelURLS.first();
    if (lastOutcome_.made) {
        jobMadeSomething_ = true;
        setField(imageLastCreated_, outputImage());
        emit mediaCreated(outputImage());
        if (!isVideo) showPictureAt(outputImage());
        // The styles run last to first; until the first is done the job is still running.
        if (last || i < 0)
            setStatus(StatusTexts::created);
        else
            setStatus(tr("Crunching data... %1 of %2 styles done. Click on the picture to reveal the "
                         "latest in the file manager.")
                          .arg(modelURLS.size() - i)
                          .arg(modelURLS.size()));
    } else if (!lastOutcome_.stopped) {
        jobFailures_ << modelTitle(modelURL);
        jobLastError_ = lastOutcome_.error;
        setStatus(StylizeJob::failureText(modelURL, lastOutcome_.error));
    }
    if (last) {
        if (jobMadeSomething_) {
            if (!jobFailures_.isEmpty())
                setStatus(
                    tr("Media created, but these styles failed: %1 (%2). Click on the picture to reveal it.")
                        .arg(jobFailures_.join(QStringLiteral(", ")), jobLastError_));
            showCompletedNotification();
            takeResultAsInput();
        } else if (!jobFailures_.isEmpty()) {
            setStatus(tr("No media created: every style failed (%1).").arg(jobLastError_));
        }
        resetUI();
    }
}

void MainView::finishAllModels() {
    if (lastOutcome_.made) {
        setStatus(StatusTexts::created); // the one movie holds every style
        showCompletedNotification();
        takeResultAsInput();
    }
    resetUI();
}

void MainView::showCompletedNotification() {
    deliverUserNotification(StatusTexts::doneTitle, StatusTexts::doneBody);
}

// ---------------------------------------------------------------- preparation and naming

double MainView::getMaxMegaPixels() const {
    return StylizeSettings::storedMaxMegapixels();
}

std::optional<qint64> MainView::pixelBudget() const {
    return jobSettings().pixelBudget();
}

StylizeSettings MainView::jobSettings() const {
    return StylizeSettings::fromUserDefaults();
}

QString MainView::createTempDirectory() {
    std::lock_guard lock(fieldsMutex_);
    if (!ownFolder_ || !ownFolder_->isValid())
        ownFolder_ = std::make_unique<JobFolder>(QStringLiteral("window"));
    return ownFolder_->path();
}

QString MainView::getEmptySpaceForFilename(const QString& path) {
    return kanvo::getEmptySpaceForFilename(createTempDirectory(), path);
}

bool MainView::getImageReady(QString* failure) {
    QString prepared;
    const bool ok =
        StylizeJob::prepareStill(inputImage(), jobSettings(), createTempDirectory(), &prepared, failure);
    setField(editableInputImage_, prepared);
    return ok;
}

QString MainView::outputFolder() {
    return StylizeJob::defaultOutputFolder();
}

QString MainView::getOutputMediaFilename(const QString& inputPath, const QString& modelPath) {
    const QString out = StylizeJob::outputMediaFilename(outputFolder(), inputPath, modelPath, isVideo,
                                                        getMaxMegaPixels(), jobSettings().styleMix);
    setField(outputImage_, out);
    return out;
}

// ---------------------------------------------------------------- quitting

bool MainView::isJobRunning() const {
    return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return !q->isDrained(); });
}

bool MainView::stopAndWait(int timeoutMs) {
    if (!isJobRunning()) return true;
    terminating = true;
    if (job_) job_->cancel();
    NotificationCenter::defaultCenter().post(Notifications::stop);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The event loop keeps serving the job's calls to this thread while it winds down.
    QTimer recheck;
    connect(&recheck, &QTimer::timeout, &loop, [&] {
        if (!isJobRunning()) loop.quit();
    });
    recheck.start(20);
    deadline.start(timeoutMs);
    loop.exec();
    return !isJobRunning();
}

} // namespace kanvo
