// SPDX-License-Identifier: GPL-3.0-or-later
#include "SettingsPanel.h"
#include "StyleMix.h"
#include "StylizeJob.h"
#include "UserDefaults.h"

#include <QCheckBox>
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
