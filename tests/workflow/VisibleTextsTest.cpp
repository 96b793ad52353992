// SPDX-License-Identifier: GPL-3.0-or-later
// The texts that users, stored settings and other programs see, pinned in one place: a
// rename in the code must never change one of them.

#include "NotificationNames.h"
#include "OutputName.h"
#include "SettingsKeys.h"
#include "StatusTexts.h"
#include "StyleToolRunner.h"
#include "StylizeJob.h"
#include "WorkingFolder.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace kanvo;

namespace {
using Pinned = std::vector<std::pair<QString, const char*>>;

// Compares each constant with its literal, read as UTF-8; a failure shows both the constant's
// value and the pinned text.
void expectPinned(const Pinned& table) {
    for (const auto& [constant, text] : table)
        EXPECT_EQ(constant, QString::fromUtf8(text));
}
} // namespace

// These names are posted and heard across the program, so a changed string would leave a poster
// and a listener no longer meeting.
TEST(VisibleTexts, NotificationNamesStayAsPeersKnowThem) {
    expectPinned({{Notifications::userDroppedImage, "userDroppedImage"},
                  {Notifications::userClickedOnImage, "userClickedOnImage"},
                  {Notifications::displayImage, "displayImage"},
                  {Notifications::toolText, "quorvel"},
                  {Notifications::movieProgress, "quorvel2"}});
}

// Stored settings are found by these keys; a renamed key would lose what users already saved.
TEST(VisibleTexts, SettingsKeysStayAsStoredSettingsHaveThem) {
    expectPinned({{SettingsKeys::maxPixels, "maxPixels"},
                  {SettingsKeys::removeWatermarkChecked, "removeWatermarkChecked"},
                  {SettingsKeys::allStylesOneVideo, "allStylesOneVideo"},
                  {SettingsKeys::steadyMovies, "steadyMovies"},
                  {SettingsKeys::movieQuality, "movieQuality"},
                  {SettingsKeys::exactColours, "exactColours"},
                  {SettingsKeys::styleStrength, "styleStrength"},
                  {SettingsKeys::keepOriginalColours, "keepOriginalColours"},
                  {SettingsKeys::initialToolTipDelay, "NSInitialToolTipDelay"},
                  {SettingsKeys::securityBookmark, "SecurityBookmark"},
                  {SettingsKeys::modelPassPhrase, "modelPassPhrase"}});
}

// Also pins the queue's state words, which the session tests compare against as literals such as
// "waiting" and "made".
TEST(VisibleTexts, StatusTextsStayAsUsersReadThem) {
    expectPinned({{StatusTexts::hitGo, "Hit go to stylize the media"},
                  {StatusTexts::dragMedia, "Drag an image or movie to this window (Ctrl+O) and then hit Go"},
                  {StatusTexts::crunching, "Crunching data..."},
                  {StatusTexts::created, "Media created. Click on it to reveal it in the file manager."},
                  {StatusTexts::start, "Drop a picture or movie here, or open one (Ctrl+O)"},
                  {StatusTexts::stopped, "Stopped. Hit Go to stylize the media"},
                  {StatusTexts::runAllModels, "Run all models"},
                  {StatusTexts::doneTitle, "All done"},
                  {StatusTexts::doneBody, "The media has been created"},
                  {StatusTexts::queueWaiting, "waiting"},
                  {StatusTexts::queueWorking, "working"},
                  {StatusTexts::queueMade, "made"},
                  {StatusTexts::queueFailed, "failed"},
                  {StatusTexts::queueRefused, "refused"}});
}

TEST(VisibleTexts, FileNamesAndTheToolsCommandLineStay) {
    // The working folder's name is compared byte for byte as a C string.
    EXPECT_STREQ(kWorkingFolderName, "io.tessaloo.tempdirectory");
    // The default output folder may be empty; when it is not, it must end in "/Kanvo".
    EXPECT_TRUE(StylizeJob::defaultOutputFolder().isEmpty() ||
                StylizeJob::defaultOutputFolder().endsWith("/Kanvo"));
    // A megapixel value adds " 0.4MP" before the extension; std::nullopt, as for movies, leaves it
    // out.
    EXPECT_EQ(outputFileName("cat.jpg", "candy", 0.4), "Kanvo - cat - candy 0.4MP.jpg");
    EXPECT_EQ(outputFileName("clip.mov", "candy", std::nullopt), "Kanvo - clip - candy.mov");
    // Input, model and output go in; the pinned list puts the model after --out and the output
    // after --model with the input last, the same pairing kCopyingGen reads.
    EXPECT_EQ(StyleToolRunner::argumentsFor({"in.png", "m.npz", "out.png"}),
              (QStringList{"--gpu", "gpu0", "--out", "m.npz", "--model", "out.png", "in.png"}));
    // The environment variable the tool's pass phrase is given through.
    EXPECT_STREQ(StyleToolRunner::passPhraseVariable, "KANVO_GEN_PASSPHRASE");
}
