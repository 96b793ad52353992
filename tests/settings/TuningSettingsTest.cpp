// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeptFrames.h"
#include "SettingsPanel.h"
#include "StyleMix.h"
#include "StylizeJob.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

using namespace kanvo;

TEST(TuningSettings, StrengthAndColoursAreShownAndWrittenThrough) {
    UserDefaults::remove("styleStrength");
    UserDefaults::remove("keepOriginalColours");
    {
        SettingsPanel panel;
        panel.show();
        EXPECT_EQ(panel.styleStrengthSpinBox()->value(), 100);
        EXPECT_FALSE(panel.keepOriginalColoursCheckBox()->isChecked());
        EXPECT_FALSE(UserDefaults::contains("styleStrength")) << "showing the panel stored a value";

        panel.styleStrengthSpinBox()->setFocus();
        panel.styleStrengthSpinBox()->selectAll();
        QTest::keyClicks(panel.styleStrengthSpinBox(), "60");
        QTest::mouseClick(panel.keepOriginalColoursCheckBox(), Qt::LeftButton);
        EXPECT_EQ(StylizeSettings::storedStyleMix(), (StyleMixOptions{60, true}));
    }
    UserDefaults::setInteger("styleStrength", 35);
    SettingsPanel again;
    again.show();
    EXPECT_EQ(again.styleStrengthSpinBox()->value(), 35);
    EXPECT_TRUE(again.keepOriginalColoursCheckBox()->isChecked());
}

// The panel says how much unfinished movies keep and discards it on a click; a job in use
// stays.
TEST(TuningSettings, KeptFramesOfUnfinishedMoviesAreShownAndDiscarded) {
    QDir(KeptFrames::cacheFolder()).removeRecursively();
    QString why;
    KeptFrames::Segment segment;
    segment.frameCount = 1;
    segment.packets.push_back(EncodedPacket{0, 0, 1, 0, QByteArray(4000, 'x')});
    {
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
    EXPECT_EQ(QDir(KeptFrames::cacheFolder()).entryList({"job-*"}, QDir::Dirs).size(), 1);
    EXPECT_TRUE(discard->isEnabled()) << "the running job's frames are still there";

    running.reset();
    QTest::mouseClick(discard, Qt::LeftButton);
    EXPECT_FALSE(discard->isEnabled());
    EXPECT_EQ(KeptFrames::totalSize(), 0);
}
