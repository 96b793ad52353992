/*
 * Runs the main window's work: the user drops, opens or photographs a picture or movie, picks a
 * style in the pop-up, and Go runs one style or every style on a serial worker queue. On the
 * worker, runNetWithModel makes one style's output. For a picture it first prepares a watermarked
 * working copy; for a movie it runs a ZadizazOperation. Each RunOutcome goes back to the main
 * thread through runOnMainSync, where showResult or showResultOfModel updates the status, the
 * preview and the job's failure list. Progress arrives as notifications while the job runs. Stop
 * and stopAndWait set the shared terminating flag and the per-job cancel flag that the worker
 * reads, and each new job first waits for earlier queues to drain.
 */
#include "ViewController.h"

#include "Bundle.h"
#include "Desktop.h"
#include "Dispatch.h"
#include "FileStamp.h"
#include "MyImageView.h"
#include "Paths.h"
#include "ProgressIndicator.h"
#include "Thumbnail.h"
#include "Updater.h"
#include "UserDefaults.h"
#include "Watermark.h"
#include "WorkingFolder.h"
#include "ZadizazOperation.h"
#include "objcReWrite.h"

#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace kanvo {

namespace {
const QString kStatusHitGo = QStringLiteral("Hit go to stylize the media");
const QString kStatusDrag = QStringLiteral("Drag an image or movie to this window (\u2318O) and then hit Go");
const QString kStatusCrunching = QStringLiteral("Crunching data...");
const QString kStatusCreated = QStringLiteral("Media created. Click on it to reveal it in the Finder.");
// Title of the pop-up's last entry, which carries no model path; choosing it runs every style.
const QString kRunAllModels = QStringLiteral("Run all models");

// Guards the output-folder override, which outputFolder reads on the worker thread while
// setOutputFolderOverride may write it on another thread.
std::mutex outputOverrideMutex;
// A function-local static, built on first use; read or write it only while holding
// outputOverrideMutex.
QString& outputOverride() {
    static QString folder;
    return folder;
}

// Decodes a picture for display, applying its orientation metadata through auto-transform; a
// failed read gives a null QImage.
QImage loadPicture(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    // The window never needs more than a screenful; large pictures are decoded smaller.
    constexpr int kDisplaySide = 4096;
    // Example: an 8000x6000 picture is decoded at 4096x3072; a size unknown before decoding is
    // invalid and skips scaling.
    if (size.isValid() && (size.width() > kDisplaySide || size.height() > kDisplaySide)) {
        size.scale(kDisplaySide, kDisplaySide, Qt::KeepAspectRatio);
        reader.setScaledSize(size);
    }
    return reader.read();
}
} // namespace

// The widgets must exist before viewDidLoad fills the pop-up and resets the progress bar.
ViewController::ViewController(QWidget* parent) : QWidget(parent) {
    buildInterface();
    viewDidLoad();
}

ViewController::~ViewController() {
    // Gives a running job up to ten seconds to stop, while still serving its calls to this thread.
    stopAndWait(10000);
    // The observers go before the widgets and fields that their callbacks use are destroyed.
    observers_.clear();
    // A queue that is still busy after the wait would block here forever on a main-thread
    // call it makes; leave it to the exiting process rather than hang.
    for (auto& q : queues_)
        if (!q->isDrained()) new std::shared_ptr<SerialQueue>(std::move(q));
}

void ViewController::buildInterface() {
    auto* layout = new QVBoxLayout(this);
    imageViewOutlet = new MyImageView(this);
    layout->addWidget(imageViewOutlet, 1);

    auto* row = new QHBoxLayout;
    popup = new QComboBox(this);
    popup->setToolTip(tr("Style to paint with"));
    popup->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    goButton = new QPushButton(QStringLiteral("Go"), this);
    // As the default button, Go is pressed by Return anywhere in the window while the pop-up list
    // is closed.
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
    explain = new QLabel(kStatusDrag, this);
    explain->setWordWrap(true);
    explain->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(explain);

    connect(goButton, &QPushButton::clicked, this, [this] { goButtonClicked(); });
    connect(cameraButton, &QPushButton::clicked, this, [this] { cameraButtonClicked(); });
    connect(settingsButton, &QPushButton::clicked, this, [this] { emit settingsRequested(); });
}

// ---------------------------------------------------------------- loading

void ViewController::viewDidLoad() {
    // Set only when never stored, so a user's false is kept.
    if (!UserDefaults::contains(QStringLiteral("allStylesOneVideo")))
        UserDefaults::setBool(QStringLiteral("allStylesOneVideo"), true);
    // Both .npz and .model files count as styles. Their order here fixes the pop-up rows and the
    // order runAllModels walks backwards.
    modelURLS = Bundle::pathsForResources(QStringLiteral("npz"), QStringLiteral("models"));
    modelURLS += Bundle::pathsForResources(QStringLiteral("model"), QStringLiteral("models"));
    populatePopup();
    resetUI();
    // Starts imageLastCreated from whatever input is already recorded.
    setField(imageLastCreated_, inputImage());
    registerObservers();
    auto& updater = Updater::sharedUpdater();
    updater.setAutomaticallyChecksForUpdates(true);
    updater.setAutomaticallyDownloadsUpdates(false);
    updater.checkForUpdatesInBackground();
}

void ViewController::registerObservers() {
    auto& nc = NotificationCenter::defaultCenter();
    observers_.push_back(
        nc.addObserver(QStringLiteral("displayImage"), [this](const Payload& p) { displayImage(p); }));
    observers_.push_back(
        nc.addObserver(QStringLiteral("quorvel2"), [this](const Payload& p) { netData2(p); }));
    observers_.push_back(nc.addObserver(QStringLiteral("quorvel"), [this](const Payload& p) { netData(p); }));
    observers_.push_back(
        nc.addObserver(QStringLiteral("brannick"), [this](const Payload& p) { stoppedNetData(p); }));
    // Posters may be on any thread, so the handler hops to the main thread and waits there.
    observers_.push_back(nc.addObserver(QStringLiteral("userClickedOnImage"), [this](const Payload&) {
        runOnMainSync([this] { userClickedOnImage(); });
    }));
    observers_.push_back(nc.addObserver(QStringLiteral("userDroppedImage"), [this](const Payload&) {
        runOnMainSync([this] { userDroppedImage(); });
    }));
}

// Strips at most two trailing extensions: "candy.model.npz" gives "candy" and "a.b.c.npz" gives
// "a.b". A name like ".npz" is kept, because the dot must come after the first character.
QString ViewController::modelTitle(const QString& modelPath) {
    QString name = QFileInfo(modelPath).fileName();
    for (int i = 0; i < 2; ++i) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot > 0) name.truncate(dot);
    }
    return name;
}

void ViewController::populatePopup() {
    popup->clear();
    for (const QString& url : modelURLS)
        popup->addItem(modelTitle(url), url);
    popup->addItem(kRunAllModels);
    // Selects "Run all models" by default.
    popup->setCurrentIndex(popup->count() - 1);
}

void ViewController::resetUI() {
    progressBar->stopAnimation();
    progressBar->setDoubleValue(0);
    goButton->setText(QStringLiteral("Go"));
}

void ViewController::setStatus(const QString& text) {
    explain->setText(text);
}

void ViewController::openSelected() {
    const QString path = QFileDialog::getOpenFileName(window(), tr("Open"));
    // A cancelled dialog returns an empty path and changes nothing.
    if (path.isEmpty()) return;
    imageViewOutlet->doSetDroppedFilePath(path);
    // Posting the notification instead of calling userDroppedImage sends opens, drops and
    // snapshots through the same observer.
    NotificationCenter::defaultCenter().post(QStringLiteral("userDroppedImage"));
}

void ViewController::cameraButtonClicked() {
    // With no camera hook installed, the button does nothing.
    if (!snapshotTaker_) return;
    cameraButton->setEnabled(false);
    // The hook runs on this thread and blocks until it returns; the button stays disabled
    // meanwhile, so it can't be pressed twice.
    const QString path = snapshotTaker_(picturesFolder());
    if (cameraButton) cameraButton->setEnabled(true);
    // A snapshot that made no file takes nothing in: the current input stays.
    if (path.isEmpty()) return;
    imageViewOutlet->doSetDroppedFilePath(path);
    NotificationCenter::defaultCenter().post(QStringLiteral("userDroppedImage"));
}

bool ViewController::isMoviePath(const QString& path) {
    static const QStringList movies{"mpg", "mov", "m4v", "qt", "mp4"};
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the text after the last dot counts, so "clip.MOV" or a name with no dot is treated as a
    // picture.
    return dot >= 0 && movies.contains(name.mid(dot + 1)); // case-sensitive on purpose
}

void ViewController::userDroppedImage() {
    const QString path = imageViewOutlet->getDroppedPath();
    // The input is recorded even when empty, which clears an earlier one.
    setInputImage(path);
    if (path.isEmpty()) return;
    if (isMoviePath(path)) {
        isVideo = true;
        // A movie shows a thumbnail of up to 8192 pixels, or an empty view when none could be
        // made.
        const auto thumb = largeThumbnail(path);
        imageViewOutlet->setImage(thumb ? *thumb : QImage());
        return;
    }
    imageViewOutlet->setImage(loadPicture(path));
    isVideo = false;
    // A null size means the file can't be read as an image, so the dropped path is cleared and the
    // UI reset. A zero width or height keeps the path but shows no "Hit go" prompt.
    const auto size = largestPixelSize(imageViewOutlet->getDroppedPath());
    if (!size) {
        imageViewOutlet->doSetDroppedFilePath(QString());
        resetUI();
        return;
    }
    if (size->width() == 0 || size->height() == 0) return;
    setStatus(kStatusHitGo);
}

std::optional<QSize> ViewController::largestPixelSize(const QString& path) {
    QFileInfo fi(path);
    if (!fi.isFile() || !fi.isReadable()) return std::nullopt;
    QImageReader reader(path);
    if (!reader.canRead()) return std::nullopt;
    int w = 0, h = 0;
    bool any = false;
    // Walks every frame of a multi-image file and takes the width and height maxima separately, so
    // a 100x50 frame and a 60x80 frame give 100x80. A frame whose header gives no size is decoded
    // to learn it.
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

std::optional<QImage> ViewController::largeThumbnail(const QString& path) {
    return movieThumbnail(path, 8192);
}

void ViewController::userClickedOnImage() {
    const QString last = imageLastCreated();
    // Reveals the last created media if there is one, otherwise the dropped input.
    if (last.isEmpty()) {
        const QString dropped = imageViewOutlet->getDroppedPath();
        if (!dropped.isEmpty()) revealInFileManager(dropped);
    } else {
        revealInFileManager(last);
    }
}

void ViewController::showPictureAt(const QString& path) {
    imageViewOutlet->setImage(loadPicture(path));
}

void ViewController::displayImage(const Payload& payload) {
    const QString* path = payloadString(payload);
    if (!path) return;
    // Copies the string so the queued lambda never points into the payload.
    const QString copy = *path;
    runOnMainSync([this, copy] { showPictureAt(copy); });
}

// ---------------------------------------------------------------- Go and Stop

void ViewController::goButtonClicked() {
    // While a job runs the button reads "Stop", and its text decides which action a click takes.
    if (goButton->text() == QLatin1String("Stop")) {
        userHitStop();
        return;
    }
    if (imageViewOutlet->getDroppedPath().isEmpty()) {
        setStatus(kStatusDrag);
        resetUI();
        return;
    }
    // Movies don't use the pixel budget, so only pictures are checked.
    if (!isVideo && !pixelBudget()) {
        setStatus(
            tr("The picture size limit in the settings (%1 megapixels) is not usable; set a positive number.")
                .arg(getMaxMegaPixels()));
        resetUI();
        return;
    }
    goButton->setText(QStringLiteral("Stop"));
    // These per-job fields are reset before the worker is queued; showResult, showResultOfModel
    // and endJob read them later.
    terminating = false;
    setStatus(kStatusCrunching);
    progressBar->startAnimation();
    lastPayloadValue = 0;
    jobFailures_.clear();
    jobLastError_.clear();
    jobMadeSomething_ = false;

    const int index = popup->currentIndex();
    // An empty pop-up, no selection, the last row ("Run all models") or any index past modelURLS
    // all mean every style.
    const bool allModels =
        popup->count() == 0 || index < 0 || index == popup->count() - 1 || index >= modelURLS.size();
    QString modelPath;
    if (allModels) {
        // Each style gets 32 progress units, so three styles make a maximum of 96.
        progressBar->setMaxValue(32.0 * double(modelURLS.size()));
    } else {
        progressBar->setMaxValue(32.0);
        modelPath = modelURLS.at(index);
    }

    // A job started right after a Stop waits on its own queue until the stopped one has
    // returned, so the two never share the runner, the working folder or these fields.
    std::erase_if(queues_, [](const auto& q) { return q->isDrained(); });
    // A snapshot of the still-busy queues that the new job waits for; the drained ones were pruned
    // just above.
    std::vector<std::shared_ptr<SerialQueue>> earlier = queues_;
    auto queue = std::make_shared<SerialQueue>(QStringLiteral("netQueue"));
    queues_.push_back(queue);
    // Each job has its own cancel flag, so a Stop reaches the job it was meant for even after a
    // newer job has started.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    jobCancelled_ = cancelled;
    queue->async([this, earlier, allModels, modelPath, cancelled] {
        for (const auto& q : earlier)
            q->waitUntilDrained();
        if (allModels)
            runAllModels(cancelled.get());
        else
            runSelectedModel(modelPath, cancelled.get());
        // The flag is read once the work is done; endJob then runs later on the main thread.
        runOnMainAsync([this, cancelled] { endJob(cancelled->load()); });
    });
}

void ViewController::endJob(bool cancelled) {
    if (!cancelled) {
        // A job counts as a success only if no style failed and at least one made media.
        lastJobSucceeded_ = jobFailures_.isEmpty() && jobMadeSomething_;
        lastJobFailures_ = jobFailures_;
    } else {
        lastJobSucceeded_ = false;
    }
    emit jobEnded();
}

void ViewController::userHitStop() {
    // Sets both the shared flag and this job's flag, which the worker checks between styles and
    // passes into each run.
    terminating = true;
    if (jobCancelled_) *jobCancelled_ = true;
    setStatus(kStatusDrag);
    goButton->setText(QStringLiteral("Go"));
    NotificationCenter::defaultCenter().post(QStringLiteral("stop"));
    imageViewOutlet->clearImage();
    setField(imageLastCreated_, QString());
    resetUI();
    // Reposting the drop runs userDroppedImage again for the current dropped path, which
    // re-records the input and refreshes the preview.
    NotificationCenter::defaultCenter().post(QStringLiteral("userDroppedImage"));
}

void ViewController::runSelectedModel(const QString& modelPath, const std::atomic<bool>* cancelled) {
    // With no per-job flag, the shared terminating flag decides.
    const std::atomic<bool>& stopped = cancelled ? *cancelled : terminating;
    const RunOutcome outcome = runNetWithModel(modelPath, cancelled);
    if (stopped) return; // a stopped job reports nothing
    // runOnMainSync waits for the lambda, so the reference captures of outcome and modelPath
    // outlive it.
    runOnMainSync([&] {
        lastOutcome_ = outcome;
        if (!outcome.made && !outcome.stopped && !terminating) {
            jobFailures_ << modelTitle(modelPath);
            jobLastError_ = outcome.error;
        }
        showResult();
    });
}

void ViewController::runAllModels(const std::atomic<bool>* cancelled) {
    const std::atomic<bool>& stopped = cancelled ? *cancelled : terminating;
    QStringList models;
    // Copies the model list on the main thread, which owns it.
    runOnMainSync([&] { models = modelURLS; });
    const qsizetype n = models.size();
    if (n == 0) {
        runOnMainSync([this, &stopped] {
            if (!stopped)
                setStatus(tr("No styles are installed: put .npz or .model files into %1")
                              .arg(Bundle::resourcePath() + QStringLiteral("/models")));
            resetUI();
        });
        return;
    }
    if (stopped) return;
    // Styles run from last to first, so the final run is modelURLS.first(), where
    // showResultOfModel writes the job's summary.
    for (qsizetype i = n - 1; i >= 0; --i) {
        // Stop is checked before every style but the first, which the check just above already
        // covered.
        if (i < n - 1 && stopped) return;
        const RunOutcome outcome = runNetWithModel(models.at(i), cancelled);
        if (stopped) return;
        runOnMainSync([&] {
            lastOutcome_ = outcome;
            showResultOfModel(models.at(i));
        });
        // With allStylesOneVideo, the first pass has already made one movie holding every style,
        // so the loop ends after it.
        if (isVideo && UserDefaults::boolForKey(QStringLiteral("allStylesOneVideo"))) {
            // The one movie holds every style. With a single style its completion above has
            // already announced it; announcing twice would say the same thing again.
            if (i > 0) runOnMainSync([this] { finishAllModels(); });
            return;
        }
    }
}

ViewController::RunOutcome ViewController::runNetWithModel(const QString& modelPath,
                                                           const std::atomic<bool>* cancelled) {
    const std::atomic<bool>& stopped = cancelled ? *cancelled : terminating;
    RunOutcome outcome;
    outcome.modelPath = modelPath;
    QString input;
    // Input bookkeeping lives on the main thread; with no recorded input, the dropped path is
    // used.
    runOnMainSync([&] {
        emit modelStarted(modelPath);
        if (inputImage().isEmpty()) setInputImage(imageViewOutlet->getDroppedPath());
        input = inputImage();
        if (input.isEmpty()) {
            setStatus(kStatusDrag);
            resetUI();
        }
    });
    if (input.isEmpty()) {
        outcome.stopped = true; // nothing to do is not a failure of the style
        return outcome;
    }

    if (isVideo) {
        const QString out = getOutputMediaFilename(input, modelPath);
        const bool allStyles = UserDefaults::boolForKey(QStringLiteral("allStylesOneVideo"));
        QStringList models;
        runOnMainSync([&] { models = modelURLS; });
        // With allStylesOneVideo set, the operation gets an empty model path and only the full
        // model list.
        ZadizazOperation operation(input, out, allStyles ? QString() : modelPath, models,
                                   ZadizazOptions{UserDefaults::boolForKey(QStringLiteral("steadyMovies"))});
        operation.start();
        // Blocks this worker thread until the movie is finished or cancelled.
        operation.waitUntilFinished();
        const auto result = operation.result();
        // Success also needs the output file to exist.
        if (result && result->kind == Result::Kind::success && QFileInfo(out).isFile()) {
            outcome.made = true;
        } else if (result && result->kind == Result::Kind::cancellation) {
            outcome.stopped = true;
        } else {
            outcome.error = result ? result->error : tr("the movie could not be made");
        }
        return outcome;
    }

    QString failure;
    if (!getImageReady(&failure)) {
        outcome.error = failure;
        return outcome;
    }
    const QString out = getOutputMediaFilename(editableInputImage(), modelPath);
    // Stamps taken before and after the run tell a newly written picture from an old file with the
    // same name.
    const FileStamp before = FileStamp::of(out);
    objcReWrite runner;
    const bool notStopped = runner.objCRunTask(editableInputImage(), modelPath, out, nullptr, &stopped);
    const FileStamp after = FileStamp::of(out);
    // A false return counts as stopped, and so does the flag being set by the time the runner
    // returns.
    if (!notStopped || stopped) {
        outcome.stopped = true;
    } else if (after.exists && !after.sameAs(before)) {
        outcome.made = true;
    } else {
        // The failure text is the runner's last error line when there is one.
        const QString line = objcReWrite::lastErrorLine();
        outcome.error = line.isEmpty() ? tr("the style tool wrote no picture") : line;
    }
    return outcome;
}

// ---------------------------------------------------------------- progress and completion

void ViewController::netData(const Payload& payload) {
    // Progress that arrives after Stop is ignored.
    if (terminating) return;
    const QString* text = payloadString(payload);
    if (!text) return;
    // Each line of the text is one unit, so "a\nb" adds 2.
    const double pieces = double(text->count(QLatin1Char('\n')) + 1);
    runOnMainSync([this, pieces] {
        if (!isVideo)
            progressBar->incrementBy(pieces);
        else
            progressBar->incrementBy(pieces * lastProgress * 0.03125);
    });
}

void ViewController::netData2(const Payload& payload) {
    if (terminating) return;
    const double* f = payloadNumber(payload);
    if (!f) return;
    const double fraction = *f;
    runOnMainSync([this, fraction] {
        // Fraction updates switch the bar to a 0 to 1 scale and set it directly, while
        // lastProgress keeps the step for netData. Example: 0.25 then 0.4 gives lastProgress 0.15.
        progressBar->setMaxValue(1.0);
        lastProgress = fraction - lastPayloadValue;
        lastPayloadValue = fraction;
        progressBar->setDoubleValue(fraction);
    });
}

void ViewController::stoppedNetData(const Payload&) {}

QString ViewController::failureText(const QString& modelPath, const RunOutcome& outcome) const {
    return tr("Could not create the media with the style \u201c%1\u201d: %2")
        .arg(modelTitle(modelPath),
             outcome.error.isEmpty() ? tr("the style tool wrote nothing") : outcome.error);
}

void ViewController::showResult() {
    // After Stop, results are not shown.
    if (terminating) return;
    if (!lastOutcome_.made) {
        // Nothing new was made: say so, and keep the input as it was.
        if (!lastOutcome_.stopped) {
            setStatus(failureText(lastOutcome_.modelPath, lastOutcome_));
        }
        resetUI();
        return;
    }
    jobMadeSomething_ = true;
    setField(imageLastCreated_, outputImage());
    emit mediaCreated(outputImage());
    if (!isVideo) showPictureAt(outputImage());
    setStatus(kStatusCreated);
    showCompletedNotification();
    resetUI();
    // The created file becomes the next input, so another Go stylizes the result.
    setInputImage(imageLastCreated());
}

void ViewController::showResultOfModel(const QString& modelURL) {
    const qsizetype i = modelURLS.indexOf(modelURL);
    // Selects the style whose result is being shown.
    if (i >= 0) popup->setCurrentIndex(int(i));
    if (terminating) return;
    if (lastOutcome_.made) {
        jobMadeSomething_ = true;
        setField(imageLastCreated_, outputImage());
        emit mediaCreated(outputImage());
        if (!isVideo) showPictureAt(outputImage());
        setStatus(kStatusCreated);
    } else if (!lastOutcome_.stopped) {
        jobFailures_ << modelTitle(modelURL);
        jobLastError_ = lastOutcome_.error;
        setStatus(failureText(modelURL, lastOutcome_));
    }
    // runAllModels runs modelURLS.first() last, so this branch writes the job's summary once,
    // after every style has reported.
    if (!modelURLS.isEmpty() && modelURL == modelURLS.first()) {
        if (jobMadeSomething_) {
            if (!jobFailures_.isEmpty())
                setStatus(
                    tr("Media created, but these styles failed: %1 (%2). Click on the picture to reveal it.")
                        .arg(jobFailures_.join(QStringLiteral(", ")), jobLastError_));
            showCompletedNotification();
            setInputImage(imageLastCreated());
        } else if (!jobFailures_.isEmpty()) {
            setStatus(tr("No media created: every style failed (%1).").arg(jobLastError_));
        }
        resetUI();
    }
}

void ViewController::finishAllModels() {
    // Called once a single movie holding every style is done, since showResultOfModel then never
    // reaches the first model.
    if (lastOutcome_.made) {
        showCompletedNotification();
        setInputImage(imageLastCreated());
    }
    resetUI();
}

void ViewController::showCompletedNotification() {
    deliverUserNotification(QStringLiteral("All done"), QStringLiteral("The media has been created"));
}

// ---------------------------------------------------------------- preparation and naming

double ViewController::getMaxMegaPixels() const {
    // An absent or zero setting gives 0.4 megapixels.
    if (!UserDefaults::contains(QStringLiteral("maxPixels"))) return 0.4;
    const double v = UserDefaults::doubleForKey(QStringLiteral("maxPixels"));
    return v == 0.0 ? 0.4 : v;
}

std::optional<qint64> ViewController::pixelBudget() const {
    const double pixels = getMaxMegaPixels() * 1000000.0;
    // Rejects NaN, infinities, anything under one pixel (negatives, or 0.0000005 MP) and values
    // past the qint64 range. Example: 0.4 gives 400000.
    if (!std::isfinite(pixels) || pixels < 1.0 || pixels >= 9.2e18) return std::nullopt;
    return static_cast<qint64>(pixels);
}

QString ViewController::createTempDirectory() {
    return kanvo::createTempDirectory();
}

QString ViewController::getEmptySpaceForFilename(const QString& path) {
    return kanvo::getEmptySpaceForFilename(path);
}

bool ViewController::getImageReady(QString* failure) {
    auto fail = [&](const QString& why) {
        if (failure) *failure = why;
        return false;
    };
    // The working copy goes into the private working folder; an empty path means that folder
    // couldn't be made.
    const QString editable = getEmptySpaceForFilename(inputImage());
    setField(editableInputImage_, editable);
    if (editable.isEmpty()) return fail(tr("the private working folder could not be made"));
    const QString watermark = Bundle::pathForResource(QStringLiteral("Watermark"), QStringLiteral("jpg"));
    if (watermark.isEmpty()) return fail(tr("the watermark picture is missing from the application"));
    // The watermark area is 0.5 unless the settings ask to remove it, which makes it 0.
    watermarkAreaPercent = UserDefaults::boolForKey(QStringLiteral("removeWatermarkChecked")) ? 0.0 : 0.5;
    const auto budget = pixelBudget();
    if (!budget) return fail(tr("the picture size limit in the settings is not usable"));
    if (!Watermark::applyWatermark(inputImage(), watermark, *budget, Watermark::IconPosition::deadCenter,
                                   editable, watermarkAreaPercent, 30, 80, 100))
        return fail(tr("the picture could not be read or prepared"));
    return true;
}

QString ViewController::outputFolder() {
    {
        std::lock_guard lock(outputOverrideMutex);
        // A non-empty override wins over the Pictures subfolder; the lock is released before the
        // file system is touched.
        if (!outputOverride().isEmpty()) return outputOverride();
    }
    return picturesFolder() + QStringLiteral("/Kanvo");
}

void ViewController::setOutputFolderOverride(const QString& folder) {
    std::lock_guard lock(outputOverrideMutex);
    outputOverride() = folder;
}

QString ViewController::getOutputMediaFilename(const QString& inputPath, const QString& modelPath) {
    const QString folder = outputFolder();
    // A folder that can't be created is only reported on stdout, and the name is still built.
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        std::printf("couldnt create folder: %s\n", qPrintable(folder));
        std::fflush(stdout);
    }
    const QFileInfo in(inputPath);
    const QString base = in.completeBaseName();
    QString out = folder;
    // Example: "beach.jpg" with "candy.npz" at 0.4 becomes "Kanvo - beach - candy 0.4MP.jpg". A
    // base name that already starts with "Kanvo", such as an earlier result, gets no second
    // prefix.
    out += base.startsWith(QLatin1String("Kanvo")) ? QStringLiteral("/") : QStringLiteral("/Kanvo - ");
    out += base;
    out += QStringLiteral(" - ");
    out += modelTitle(modelPath);
    if (!isVideo) {
        char mp[64];
        // Pictures get the megapixel limit in the name, such as " 0.4MP"; movies don't.
        std::snprintf(mp, sizeof mp, "%.1fMP", getMaxMegaPixels());
        out += QLatin1Char(' ') + QString::fromLatin1(mp);
    }
    out += QLatin1Char('.') + in.suffix();
    // Recorded as the output that showResult reports; each call overwrites it.
    setField(outputImage_, out);
    return out;
}

// ---------------------------------------------------------------- quitting

bool ViewController::isJobRunning() const {
    // A job is running while any of its queues still has work.
    return std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return !q->isDrained(); });
}

bool ViewController::stopAndWait(int timeoutMs) {
    if (!isJobRunning()) return true;
    terminating = true;
    if (jobCancelled_) *jobCancelled_ = true;
    NotificationCenter::defaultCenter().post(QStringLiteral("stop"));
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The event loop keeps serving the job's calls to this thread while it winds down.
    QTimer recheck;
    // Rechecks every 20 ms and quits as soon as every queue drains; otherwise the deadline ends
    // the loop.
    connect(&recheck, &QTimer::timeout, &loop, [&] {
        if (!isJobRunning()) loop.quit();
    });
    recheck.start(20);
    deadline.start(timeoutMs);
    loop.exec();
    // False means the job was still running when the deadline passed.
    return !isJobRunning();
}

} // namespace kanvo
