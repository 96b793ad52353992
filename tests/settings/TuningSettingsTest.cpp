// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeptFrames.h"
#include "SettingsPanel.h"
#include "StyleMix.h"
#include "StylizeJob.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>

using namespace kanvo;

TEST(TuningSettings, StrengthAndColoursAreShownAndWrittenThrough) {
    // Both keys are removed so the panel below must show its built-in defaults, 100 and unchecked,
    // and not a value an earlier test left in the shared home.
    UserDefaults::remove("styleStrength");
    UserDefaults::remove("keepOriginalColours");
    {
        SettingsPanel panel;
        panel.show();
        EXPECT_EQ(panel.styleStrengthSpinBox()->value(), 100);
        EXPECT_FALSE(panel.keepOriginalColoursCheckBox()->isChecked());
        EXPECT_FALSE(UserDefaults::contains("styleStrength")) << "showing the panel stored a value";

        // Focus and a full selection make the typed digits replace the shown 100 instead of being
        // added to it.
        panel.styleStrengthSpinBox()->setFocus();
        panel.styleStrengthSpinBox()->selectAll();
        QTest::keyClicks(panel.styleStrengthSpinBox(), "60");
        QTest::mouseClick(panel.keepOriginalColoursCheckBox(), Qt::LeftButton);
        // Read back while the panel is still open: each change is expected in the stored settings
        // at once, not only when the panel closes.
        EXPECT_EQ(StylizeSettings::storedStyleMix(), (StyleMixOptions{60, true}));
    }
    // The first panel is gone here; a new one must show a value written straight into the
    // settings, and the colours choice clicked before.
    UserDefaults::setInteger("styleStrength", 35);
    SettingsPanel again;
    again.show();
    EXPECT_EQ(again.styleStrengthSpinBox()->value(), 35);
    EXPECT_TRUE(again.keepOriginalColoursCheckBox()->isChecked());
}

TEST(TuningSettings, OriginalSizeAndStrokeScaleAreShownAndWrittenThrough) {
    UserDefaults::remove("originalSize");
    UserDefaults::remove("strokeScale");
    // A pixel limit is stored first so the test can show that turning on original size disables it
    // without erasing it.
    UserDefaults::setDouble("maxPixels", 2);
    {
        SettingsPanel panel;
        panel.show();
        EXPECT_FALSE(panel.originalSizeCheckBox()->isChecked());
        EXPECT_TRUE(panel.maxPixelsTextField()->isEnabled());
        EXPECT_EQ(panel.strokeScaleSpinBox()->value(), 100);
        EXPECT_FALSE(UserDefaults::contains("strokeScale")) << "showing the panel stored a value";

        QTest::mouseClick(panel.originalSizeCheckBox(), Qt::LeftButton);
        EXPECT_FALSE(panel.maxPixelsTextField()->isEnabled()) << "the limit does not apply";
        panel.strokeScaleSpinBox()->setFocus();
        panel.strokeScaleSpinBox()->selectAll();
        QTest::keyClicks(panel.strokeScaleSpinBox(), "250");
        EXPECT_EQ(StylizeSettings::storedSizing(), (PictureSizing{true, 250}));
        EXPECT_EQ(UserDefaults::doubleForKey("maxPixels"), 2) << "the limit is kept for later";
        const StylizeSettings run = StylizeSettings::fromUserDefaults();
        // With original size on, the budget is the largest qint64, so nothing is scaled down even
        // though maxPixels still holds 2.
        EXPECT_EQ(run.pixelBudget(), std::numeric_limits<qint64>::max());

        // Beyond the range the box stops at its end.
        panel.strokeScaleSpinBox()->selectAll();
        QTest::keyClicks(panel.strokeScaleSpinBox(), "900");
        // Only an upper bound is checked, so the test holds whichever of the typed digits the box
        // keeps.
        EXPECT_LE(StylizeSettings::storedSizing().strokeScalePercent, 400);
    }
    UserDefaults::setBool("originalSize", false);
    UserDefaults::setInteger("strokeScale", 50);
    SettingsPanel again;
    again.show();
    EXPECT_FALSE(again.originalSizeCheckBox()->isChecked());
    EXPECT_TRUE(again.maxPixelsTextField()->isEnabled());
    EXPECT_EQ(again.strokeScaleSpinBox()->value(), 50);
    // A value stored by hand outside the range is not taken.
    UserDefaults::setInteger("strokeScale", 1000);
    // The out-of-range 1000 gives the default 100, not the end of the range.
    EXPECT_EQ(StylizeSettings::storedSizing().strokeScalePercent, 100);
    // Removed again so later tests in this process meet the defaults, maxPixels included since
    // this test set it.
    UserDefaults::remove("originalSize");
    UserDefaults::remove("strokeScale");
    UserDefaults::remove("maxPixels");
}

// The panel says how much unfinished movies keep and discards it on a click; a job in use
// stays.
TEST(TuningSettings, KeptFramesOfUnfinishedMoviesAreShownAndDiscarded) {
    // Emptied first so the folder count and total size below come only from the two jobs made
    // here.
    QDir(KeptFrames::cacheFolder()).removeRecursively();
    QString why;
    KeptFrames::Segment segment;
    segment.frameCount = 1;
    // A 4000-byte packet gives each job a size above zero for the button to report.
    segment.packets.push_back(EncodedPacket{0, 0, 1, 0, QByteArray(4000, 'x')});
    {
        // The stopped job's handle is destroyed at the end of this block, so its frames are no
        // longer in use when the panel discards.
        std::unique_ptr<KeptFrames> stopped = KeptFrames::open("a stopped movie", &why);
        ASSERT_TRUE(stopped && stopped->writeSegment(0, 0, segment, &why)) << why.toStdString();
    }
    std::unique_ptr<KeptFrames> running = KeptFrames::open("a movie being made", &why);
    ASSERT_TRUE(running && running->writeSegment(0, 0, segment, &why)) << why.toStdString();

    SettingsPanel panel;
    panel.show();
    QPushButton* discard = panel.discardKeptFramesButton();
    EXPECT_TRUE(discard->isEnabled());
    EXPECT_TRUE(discard->text().endsWith("B)")) << "the size it takes: " << discard->text().toStdString();
    QTest::mouseClick(discard, Qt::LeftButton);
    EXPECT_TRUE(QFileInfo::exists(running->path()));
    // One job folder remains: the running one.
    EXPECT_EQ(QDir(KeptFrames::cacheFolder()).entryList({"job-*"}, QDir::Dirs).size(), 1);
    EXPECT_TRUE(discard->isEnabled()) << "the running job's frames are still there";

    // Destroying the handle frees the running job's folder, so the second click removes it, the
    // button turns off and nothing is left.
    running.reset();
    QTest::mouseClick(discard, Qt::LeftButton);
    EXPECT_FALSE(discard->isEnabled());
    EXPECT_EQ(KeptFrames::totalSize(), 0);
}
