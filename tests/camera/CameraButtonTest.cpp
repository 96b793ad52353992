// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeCamera.h"
#include "MyImageView.h"
#include "Paths.h"
#include "Snapshot.h"
#include "TestSupport.h"
#include "ViewController.h"

#include <QCameraDevice>
#include <QLabel>
#include <QMediaDevices>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace kanvo;

namespace {

const Snapshot::Timings kFast{0.03, 0.02, 0.001, 0.02, 2.0};

std::unique_ptr<ViewController> makeWindow() {
    return std::make_unique<ViewController>(); // its view loads in the constructor
}

} // namespace

TEST(CameraButton, TheSnapshotBecomesTheInputAndTheButtonIsOffMeanwhile) {
    auto vc = makeWindow();
    auto state = std::make_shared<FakeState>();
    state->picture = QImage(64, 48, QImage::Format_RGB32);
    state->picture.fill(QColor(200, 40, 40));
    bool enabledDuringCapture = true;
    state->onCapture = [&] { enabledDuringCapture = vc->cameraButton->isEnabled(); };
    QString returned;
    vc->setSnapshotTaker([&](const QString& folder) {
        Snapshot snap(std::make_unique<FakeCamera>(state));
        snap.setTimings(kFast);
        return returned = snap.saveImageToPath(folder);
    });

    vc->cameraButton->click();

    ASSERT_FALSE(returned.isEmpty());
    EXPECT_TRUE(returned.startsWith(picturesFolder() + "/"));
    EXPECT_FALSE(enabledDuringCapture) << "a second press must not start a second capture";
    EXPECT_TRUE(vc->cameraButton->isEnabled());
    EXPECT_EQ(vc->imageViewOutlet->getDroppedPath(), returned);
    EXPECT_EQ(vc->inputImage(), returned);
    EXPECT_FALSE(vc->isVideo.load());
    EXPECT_EQ(vc->explain->text(), "Hit go to stylize the media");
    EXPECT_EQ(vc->imageViewOutlet->image().size(), QSize(64, 48));
}

TEST(CameraButton, WithoutACameraTheWindowStaysAsItWas) {
    if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
    auto vc = makeWindow();
    const QString before = test::writePicture(test::isolateHome() + "/before.png", 40, 30);
    vc->imageViewOutlet->doSetDroppedFilePath(before);
    NotificationCenter::defaultCenter().post("userDroppedImage");
    ASSERT_EQ(vc->inputImage(), before);
    const QString status = vc->explain->text();
    vc->setSnapshotTaker([](const QString& folder) {
        Snapshot snap; // the real camera backend
        return snap.saveImageToPath(folder);
    });

    vc->cameraButton->click();

    EXPECT_EQ(vc->inputImage(), before);
    EXPECT_EQ(vc->imageViewOutlet->getDroppedPath(), before);
    EXPECT_EQ(vc->explain->text(), status);
    EXPECT_EQ(vc->imageViewOutlet->image().size(), QSize(40, 30));
    EXPECT_TRUE(vc->cameraButton->isEnabled());
}
