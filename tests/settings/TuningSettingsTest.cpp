// SPDX-License-Identifier: GPL-3.0-or-later
#include "SettingsPanel.h"
#include "StyleMix.h"
#include "StylizeJob.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>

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

TEST(TuningSettings, OriginalSizeAndStrokeScaleAreShownAndWrittenThrough) {
    UserDefaults::remove("originalSize");
    UserDefaults::remove("strokeScale");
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
        EXPECT_EQ(run.pixelBudget(), std::numeric_limits<qint64>::max());

        // Beyond the range the box stops at its end.
        panel.strokeScaleSpinBox()->selectAll();
        QTest::keyClicks(panel.strokeScaleSpinBox(), "900");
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
    EXPECT_EQ(StylizeSettings::storedSizing().strokeScalePercent, 100);
    UserDefaults::remove("originalSize");
    UserDefaults::remove("strokeScale");
    UserDefaults::remove("maxPixels");
}
