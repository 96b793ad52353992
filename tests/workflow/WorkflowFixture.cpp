// SPDX-License-Identifier: GPL-3.0-or-later
#include "WorkflowFixture.h"
#include "NotificationNames.h"

#include "Bundle.h"
#include "DropArea.h"
#include "NotificationCenter.h"
#include "Paths.h"
#include "UserDefaults.h"

#include <QComboBox>
#include <QDir>
#include <QFile>

using namespace kanvo;

// The loop stops with one argument left, the input, so "$1" after it is the input path; with
// "--gpu gpu0 --out m.npz --model out.png in.png", model is m.npz, out is out.png and cp copies
// in.png; the log sits two folders above libexec/kanvo/gen, at the package root.
const QByteArray kCopyingGen = R"(#!/bin/sh
while [ $# -gt 1 ]; do
  case "$1" in
    --out) model="$2"; shift 2;;
    --model) out="$2"; shift 2;;
    -c|--gpu) shift 2;;
    *) shift;;
  esac
done
echo "$model" >> "$(dirname "$0")/../../gen.log"
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do echo "stage $i"; done
cp "$1" "$out"
)";

// Earlier outputs in the pictures folder and three stored settings are removed so one test's
// results and choices cannot leak into the next.
void WorkflowTest::SetUp() {
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(test::makeFakePackage(root.path(), {}, test::sourcePath("resources/Watermark.jpg")));
    Bundle::setRoot(root.path());
    QDir(picturesFolder() + "/Kanvo").removeRecursively(); // outputs of earlier tests in this process
    for (auto key : {"maxPixels", "removeWatermarkChecked", "allStylesOneVideo"})
        UserDefaults::remove(key);
}

// The controller is destroyed before the bundle root is cleared, while its package is still in
// place.
void WorkflowTest::TearDown() {
    vc.reset();
    Bundle::setRoot({});
}

void WorkflowTest::addModels(const QStringList& names) {
    for (const auto& n : names)
        test::writeFile(QDir(root.path()).filePath("share/kanvo/models/" + n), "model");
}

void WorkflowTest::installFakeGen(const QByteArray& body) {
    test::writeScript(QDir(root.path()).filePath("libexec/kanvo/gen"), body);
}

void WorkflowTest::installCopyingGen() {
    installFakeGen(kCopyingGen);
}

// No log file means no runs yet and gives an empty list; each logged path is cut to its file name,
// so ".../models/a.npz" becomes "a.npz".
QStringList WorkflowTest::loggedModels() const {
    QFile f(log());
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const auto& line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts))
        out << QFileInfo(line).fileName();
    return out;
}

// Each ended job of the session is counted, which waitForJobEnd compares against.
MainView& WorkflowTest::makeController() {
    vc = std::make_unique<MainView>();
    // Previews run the tool too: off here, so logged runs and counted tools are the job's.
    vc->popup->setPreviewsEnabled(false);
    QObject::connect(&vc->session(), &StylizeSession::jobEnded, [this] { ++jobsEnded; });
    return *vc;
}

// The fake gen prints one line and then loops forever, so only a stop ends the job; the popup's
// first entry is chosen before Go.
MainView& WorkflowTest::startEndlessToolRun() {
    addModels({"a.npz"});
    installFakeGen("#!/bin/sh\necho started\nwhile :; do sleep 0.1; done\n");
    auto& c = makeController();
    drop(test::writePicture(work.path() + "/cat.png", 40, 30));
    c.popup->setCurrentIndex(0);
    c.goButtonClicked();
    return c;
}

// The path is set before the notification is posted, so whatever handles userDroppedImage finds
// the file already there.
void WorkflowTest::drop(const QString& path) {
    vc->dropArea->doSetDroppedFilePath(path);
    NotificationCenter::defaultCenter().post(Notifications::userDroppedImage);
}

// The count is taken before waiting, so jobs that ended earlier in the test do not satisfy it.
bool WorkflowTest::waitForJobEnd(int timeoutMs) {
    const int before = jobsEnded;
    return test::waitUntil([&] { return jobsEnded > before && !vc->session().isRunning(); },
                           std::chrono::milliseconds(timeoutMs));
}
