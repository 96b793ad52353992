// SPDX-License-Identifier: GPL-3.0-or-later
#include "DropArea.h"
#include "FakeCamera.h"
#include "MainView.h"
#include "NotificationNames.h"
#include "Paths.h"
#include "Snapshot.h"
#include "StatusTexts.h"
#include "StylePopup.h"
#include "StylizeSession.h"
#include "TestSupport.h"

#include <QCameraDevice>
#include <QLabel>
#include <QMediaDevices>
#include <QPushButton>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

using namespace kanvo;

namespace {

const Snapshot::Timings kFast{0.03, 0.02, 0.001, 0.02, 2.0};

std::unique_ptr<MainView> makeWindow() {
    return std::make_unique<MainView>(); // its view loads in the constructor
}

} // namespace

// Every check runs straight after click() returns, so the snapshot taker has already run by then.
TEST(CameraButton, TheSnapshotBecomesTheInputAndTheButtonIsOffMeanwhile) {
    auto vc = makeWindow();
    auto state = std::make_shared<FakeState>();
    state->picture = QImage(64, 48, QImage::Format_RGB32);
    state->picture.fill(QColor(200, 40, 40));
    bool enabledDuringCapture = true;
    // capture() calls onCapture while the snapshot is still in progress, so this records the
    // button's state in the middle of the capture rather than before or after it.
    state->onCapture = [&] { enabledDuringCapture = vc->cameraButton->isEnabled(); };
    QString returned;
    // The taker gives the window a Snapshot built on the fake camera. It passes Snapshot's failure
    // text back through the pointer and returns the saved path, or an empty string when the
    // snapshot fails.
    vc->setSnapshotTaker([&](const QString& folder, QString* failure) {
        Snapshot snap(std::make_unique<FakeCamera>(state));
        snap.setTimings(kFast);
        returned = snap.saveImageToPath(folder);
        *failure = snap.failure();
        return returned;
    });

    vc->cameraButton->click();

    ASSERT_FALSE(returned.isEmpty());
    // The window hands the taker picturesFolder(), so the saved file lands directly inside it.
    EXPECT_TRUE(returned.startsWith(picturesFolder() + "/"));
    EXPECT_FALSE(enabledDuringCapture) << "a second press must not start a second capture";
    EXPECT_TRUE(vc->cameraButton->isEnabled());
    // The saved path replaces the input in both the drop area and the session, and it counts as a
    // still picture, not a movie.
    EXPECT_EQ(vc->dropArea->getDroppedPath(), returned);
    EXPECT_EQ(vc->session().input(), returned);
    EXPECT_FALSE(vc->session().inputIsMovie());
    EXPECT_EQ(vc->explain->text(), StatusTexts::hitGo);
    // 64×48 is the fake camera's picture, so the drop area has loaded the file that was just
    // written.
    EXPECT_EQ(vc->dropArea->image().size(), QSize(64, 48));
}

// A snapshot that gives no file keeps the input as it was and says why in the status line.
TEST(CameraButton, WithoutAPictureTheInputStaysAndTheStatusSaysWhy) {
    // The 40×30 size differs from any camera picture, so the drop area's image size at the end
    // shows whether the old input was kept.
    const QString before = test::writePicture(test::isolateHome() + "/before.png", 40, 30);
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CameraBackend>()> camera; // null: the computer's own
        QString status;
    };
    // One case uses the real default backend, which fails only on a machine with no video input.
    // The other uses a fake whose device cannot be opened; its error text appears in the status.
    const Case cases[] = {
        {"the computer's camera", nullptr, "No camera was found."},
        {"a camera that cannot be opened",
         [] {
             auto state = std::make_shared<FakeState>();
             state->inputError = "device busy";
             return std::make_unique<FakeCamera>(state);
         },
         "The camera could not be opened: device busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a real camera present, the default backend would take a real picture, so this case
        // means nothing on such a machine.
        if (!c.camera && !QMediaDevices::videoInputs().isEmpty()) {
            std::cout << "skipped \"" << c.name << "\": this machine has a camera\n";
            continue;
        }
        auto vc = makeWindow();
        // Setting the path and then posting userDroppedImage makes the drop count as the user's;
        // the session reads its input from that notification.
        vc->dropArea->doSetDroppedFilePath(before);
        NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
        ASSERT_EQ(vc->session().input(), before);
        vc->setSnapshotTaker([&c](const QString& folder, QString* failure) {
            // A case without a factory falls back to makeDefaultCameraBackend(), the real camera.
            Snapshot snap(c.camera ? c.camera() : makeDefaultCameraBackend());
            snap.setTimings(kFast);
            const QString path = snap.saveImageToPath(folder);
            *failure = snap.failure();
            return path;
        });

        vc->cameraButton->click();

        EXPECT_EQ(vc->session().input(), before);
        EXPECT_EQ(vc->dropArea->getDroppedPath(), before);
        // The status line shows the text that Snapshot's failure() reported.
        EXPECT_EQ(vc->explain->text(), c.status);
        EXPECT_EQ(vc->dropArea->image().size(), QSize(40, 30));
        // The button is re-enabled after a failed capture as well as after a successful one.
        EXPECT_TRUE(vc->cameraButton->isEnabled());
    }
}
