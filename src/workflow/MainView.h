// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "NotificationCenter.h"
#include "StylizeJob.h"

#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace kanvo {

class JobFolder;
class DropArea;
class ProgressIndicator;
class SerialQueue;
class StylePreviews;

// The main window's controller: it holds the session state (the input, the style models,
// the output being made and the last output made), fills the style pop-up, takes in media,
// runs the Go flow on a background queue, turns the style tool's output into progress,
// prepares still images, names outputs and reports completion.
class MainView : public QWidget {
    Q_OBJECT
public:
    // What one model's run on the current input came to.
    using RunOutcome = StylizeJob::Outcome;

    explicit MainView(QWidget* parent = nullptr);
    ~MainView() override;

    // Outlets (owned by this widget's layout).
    QPointer<DropArea> dropArea;
    QPointer<QComboBox> popup;
    QPointer<QLabel> explain;
    QPointer<ProgressIndicator> progressBar;
    QPointer<QPushButton> goButton;
    QPointer<QPushButton> settingsButton;
    QPointer<QPushButton> cameraButton;

    // Session state. The string fields are shared with the job thread: use field()/setField().
    QStringList modelURLS;
    std::atomic<bool> terminating{false};
    std::atomic<bool> isVideo{false};
    double lastProgress = 0;
    double lastPayloadValue = 0;

    QString inputImage() const { return field(inputImage_); }
    QString editableInputImage() const { return field(editableInputImage_); }
    QString outputImage() const { return field(outputImage_); }
    QString imageLastCreated() const { return field(imageLastCreated_); }
    void setInputImage(const QString& v) { setField(inputImage_, v); }

    // Loading and taking in media.
    void viewDidLoad();
    void populatePopup();
    void resetUI();
    void openSelected();
    void cameraButtonClicked();
    void userDroppedImage();
    void userClickedOnImage();
    void displayImage(const Payload& payload);
    static std::optional<QImage> largeThumbnail(const QString& path);
    static std::optional<QSize> largestPixelSize(const QString& path);
    static QString modelTitle(const QString& modelPath);
    static bool isMoviePath(const QString& path);

    // Go and Stop.
    void goButtonClicked();
    void userHitStop();

    // Progress and completion.
    void netData(const Payload& payload);
    void netData2(const Payload& payload);
    void showResult();
    void showResultOfModel(const QString& modelURL);
    void finishAllModels();
    void showCompletedNotification();

    // Input preparation and output naming.
    double getMaxMegaPixels() const;
    // Pixel budget from the megapixel limit, or nothing when the limit gives none that
    // makes sense (non-finite, not positive, beyond 64 bits).
    std::optional<qint64> pixelBudget() const;
    // The settings a job started now runs with (the stored ones).
    StylizeSettings jobSettings() const;
    // Preparation outside a job works in the window's own folder in the working folder,
    // removed with the window; a job works in its own folder, removed at the job's end.
    bool getImageReady(QString* failure = nullptr);
    QString createTempDirectory();
    QString getEmptySpaceForFilename(const QString& path);
    QString getOutputMediaFilename(const QString& inputPath, const QString& modelPath);
    // Where outputs go: the user's Pictures folder + "/Kanvo".
    static QString outputFolder();

    // Whether a job (running or winding down) is on any queue.
    bool isJobRunning() const;
    // Stops a running job and waits, serving the event loop, until every job queue has
    // drained or the timeout passed. Returns whether all drained.
    bool stopAndWait(int timeoutMs);

    // How the camera button takes a still: folder in, file path out; "" when none, with the
    // reason in words in *failure (left empty when there is nothing to tell).
    using SnapshotTaker = std::function<QString(const QString& folder, QString* failure)>;
    void setSnapshotTaker(SnapshotTaker taker) { snapshotTaker_ = std::move(taker); }

    // Whether taking in an input previews it in every style, as icons of the pop-up's
    // entries (on unless switched off; tests that count the tool's runs switch it off).
    // Switching off drops the icons and ends a running round.
    void setStylePreviewsEnabled(bool on);
    StylePreviews* stylePreviews() const { return previews_.get(); }

    bool lastJobSucceeded() const { return lastJobSucceeded_; }
    QStringList lastJobFailures() const { return lastJobFailures_; }

signals:
    // Emitted on the main thread when a job has ended (completed, failed or stopped).
    void jobEnded();
    void settingsRequested();
    // A model's run begins (main thread).
    void modelStarted(const QString& modelPath);
    // A new output file was made (main thread).
    void mediaCreated(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString field(const QString& f) const {
        std::lock_guard lock(fieldsMutex_);
        return f;
    }
    void setField(QString& f, const QString& v) {
        std::lock_guard lock(fieldsMutex_);
        f = v;
    }
    void buildInterface();
    void registerObservers();
    void showPictureAt(const QString& path);
    void setStatus(const QString& text);
    void endJob(bool cancelled);
    // The input of the style previews: icons of an earlier input are dropped and previews of
    // path begin; an empty path leaves plain entries. The same input keeps its previews.
    void previewInput(const QString& path);
    // A made result becomes the next input.
    void takeResultAsInput();
    // A job on the current input: one style, or every style when modelPath is empty.
    std::shared_ptr<StylizeJob> makeJob(const QString& modelPath);
    // Runs the job on the calling thread, with the window's completions on the main thread.
    void runJob(StylizeJob& job);

    mutable std::mutex fieldsMutex_;
    QString inputImage_;
    QString editableInputImage_;
    QString outputImage_;
    QString imageLastCreated_;
    std::unique_ptr<JobFolder> ownFolder_; // guarded by fieldsMutex_

    // Outcome of the run the next completion reports, and the failures of the current job.
    RunOutcome lastOutcome_;
    QStringList jobFailures_;
    QString jobLastError_;
    bool jobMadeSomething_ = false;
    bool lastJobSucceeded_ = false;
    QStringList lastJobFailures_;

    std::vector<std::shared_ptr<SerialQueue>> queues_;
    std::shared_ptr<StylizeJob> job_; // the latest job; Stop raises its own stop flag
    std::vector<NotificationCenter::Token> observers_;
    SnapshotTaker snapshotTaker_;
    std::unique_ptr<StylePreviews> previews_; // destroyed before the pop-up it draws into
    bool previewsEnabled_ = true;
};

} // namespace kanvo
