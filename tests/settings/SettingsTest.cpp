// SPDX-License-Identifier: GPL-3.0-or-later
#include "SettingsPanel.h"
#include "TestSupport.h"
#include "ToolTipStyle.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProxyStyle>
#include <QSettings>
#include <QStyleFactory>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using namespace kanvo;

namespace {

// These are the keys the panel reads and writes through UserDefaults. SetUp removes all of them,
// so each test starts with nothing stored.
const QString kMaxPixels = QStringLiteral("maxPixels");
const QString kRemoveWatermark = QStringLiteral("removeWatermarkChecked");
const QString kSteadyMovies = QStringLiteral("steadyMovies");
const QString kToolTipDelay = QStringLiteral("NSInitialToolTipDelay");
const QString kMovieQuality = QStringLiteral("movieQuality");

// The fixture has the same name as the panel class, so inside the tests the panel type is always
// written as kanvo::SettingsPanel.
class SettingsPanel : public ::testing::Test {
protected:
    void SetUp() override {
        for (const QString& key : {kMaxPixels, kRemoveWatermark, kSteadyMovies, kToolTipDelay, kMovieQuality})
            UserDefaults::remove(key);
    }

    // A shown panel, as the user sees it.
    std::unique_ptr<kanvo::SettingsPanel> openPanel() {
        auto panel = std::make_unique<kanvo::SettingsPanel>();
        panel->show();
        // Focus goes to the field, so typed keys and a later focus-out act on it as they would for
        // a user.
        panel->maxPixelsTextField()->setFocus();
        return panel;
    }

    // Replaces the field's text by typing, keystroke by keystroke, as a user would.
    static void retype(QLineEdit* field, const QString& text) {
        // Select-all plus Backspace first empties the field as a user edit. keyClicks then types
        // one character at a time, so each prefix such as "1" in "1,5" is seen and may be stored
        // on the way.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
};

TEST(MegapixelFormat, ShowsAtMostFiveDecimalsWithALeadingZeroAndNoGrouping) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {2, "2"},
        {0.4, "0.4"},
        {double(0.4f), "0.4"}, // as read back from a limit stored as a 32-bit float
        {1.25, "1.25"},
        {0.123456, "0.12346"},
        {0.0011, "0.0011"},
        {1234.5, "1234.5"},
        {1234567.0, "1234567"},
        {0.000001, "0"}, // rounds away entirely: a zero, never an empty field
        {0, "0"},
        {-0.5, "-0.5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatMegapixels(c.value), QString::fromLatin1(c.text)) << c.value;
}

// Accepted forms are an optional sign, a leading or trailing point, and plain digits. Rejected are
// commas, exponents, spaces, hex, nan, inf, a character above Latin-1 and 400 nines. The last one
// is about 1e400, beyond the double range of about 1.8e308.
TEST(MegapixelFormat, ParsesPlainDecimalsAndRejectsEverythingElse) {
    const struct {
        const char* text;
        double value;
    } accepted[] = {{".4", 0.4}, {"2", 2}, {"2.", 2}, {"0.0011", 0.0011}, {"+1.5", 1.5}, {"-3", -3}};
    for (const auto& c : accepted) {
        const auto v = parseMegapixels(QString::fromLatin1(c.text));
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
    for (const QString& text :
         {QString(), QStringLiteral("."), QStringLiteral("-"), QStringLiteral("abc"), QStringLiteral("1,5"),
          QStringLiteral("1,234.5"), QStringLiteral("1e3"), QStringLiteral(" 2"), QStringLiteral("2 "),
          QStringLiteral("1.2.3"), QStringLiteral("0x10"), QStringLiteral("nan"), QStringLiteral("inf"),
          QString(QChar(0xFF11)), QString(400, u'9')})
        EXPECT_FALSE(parseMegapixels(text).has_value()) << text.toStdString();
}

TEST_F(SettingsPanel, TakesTheLocalesDecimalSeparatorAndThePoint) {
    // The default locale in force before the test is saved, and it is restored at the end.
    const QLocale previous;
    const struct {
        QLocale::Language language;
        QLocale::Territory territory;
        const char* typed;
        bool stored;
        float value;
    } cases[] = {
        {QLocale::German, QLocale::Germany, "2,5", true, 2.5f},
        {QLocale::German, QLocale::Germany, "2.5", true, 2.5f},
        {QLocale::English, QLocale::UnitedStates, "1.5", true, 1.5f},
        // Not a number here: the "1" typed on the way stays in force, never 15.
        {QLocale::English, QLocale::UnitedStates, "1,5", false, 1.0f},
    };
    for (const auto& c : cases) {
        QLocale::setDefault(QLocale(c.language, c.territory));
        UserDefaults::remove(kMaxPixels);
        auto panel = openPanel();
        retype(panel->maxPixelsTextField(), QString::fromLatin1(c.typed));
        // The field keeps the text as typed. It is not reformatted to a point while the user
        // types.
        EXPECT_EQ(panel->maxPixelsTextField()->text(), QString::fromLatin1(c.typed)) << c.typed;
        EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), c.value) << c.typed;
        // The message is visible exactly when the typed text was not stored.
        EXPECT_EQ(panel->maxPixelsMessage()->isVisible(), !c.stored) << c.typed;
    }
    // Shown with a point whatever the locale.
    EXPECT_EQ(formatMegapixels(1234.5), QStringLiteral("1234.5"));
    QLocale::setDefault(previous);
}

TEST_F(SettingsPanel, RefusesWhatItCannotStoreWithAVisibleMessage) {
    auto panel = openPanel();
    QLineEdit* field = panel->maxPixelsTextField();
    EXPECT_FALSE(panel->maxPixelsMessage()->isVisible());
    // The value typed on the way stays in force (keystroke by keystroke); what cannot be
    // stored never is.
    const struct {
        QString typed;
        float kept;
    } cases[] = {
        {QStringLiteral("99999999999999999999"), 9999.0f},
        {QString(400, u'9'), 9999.0f},
        {QStringLiteral("10000.5"), 10000.0f},
        {QStringLiteral("0.0005"), 3.0f},
        {QStringLiteral("abc"), 3.0f},
    };
    // Each case starts from a stored 3. For the long run of nines, "9999" is stored on the way and
    // "99999" is refused, so 9999 stays. For "10000.5", both "10000" and "10000." parse as 10000
    // and are stored, and the ".5" goes above the limit. For "0.0005", every prefix is zero or
    // below the minimum, so 3 stays.
    for (const auto& c : cases) {
        UserDefaults::setFloat(kMaxPixels, 3.0f);
        retype(field, c.typed);
        EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), c.kept) << c.typed.toStdString();
        EXPECT_TRUE(panel->maxPixelsMessage()->isVisible()) << c.typed.toStdString();
        // Whatever was refused, the message names the upper limit.
        EXPECT_TRUE(panel->maxPixelsMessage()->text().contains(QStringLiteral("10000"))) << "names the range";
    }
    UserDefaults::setFloat(kMaxPixels, 3.0f);
    // A fresh panel loads the stored 3, so the field's last valid text is "3" before the invalid
    // text is committed.
    panel = openPanel();
    field = panel->maxPixelsTextField();
    retype(field, QStringLiteral("abc"));
    QTest::keyClick(field, Qt::Key_Return); // committing gives back the last valid text
    EXPECT_EQ(field->text(), QStringLiteral("3"));
    EXPECT_FALSE(panel->maxPixelsMessage()->isVisible());
    // 10000 is the inclusive upper limit, so it is stored and hides the message.
    retype(field, QStringLiteral("10000"));
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), 10000.0f);
    EXPECT_FALSE(panel->maxPixelsMessage()->isVisible());
}

TEST_F(SettingsPanel, OpeningSetsToolTipDelayToZeroAndShowsStoredValues) {
    UserDefaults::setInteger(kToolTipDelay, 700);
    {
        // Opening forces the stored tool-tip delay to 0, even over the 700 stored above, and
        // leaves the key present.
        auto panel = openPanel();
        EXPECT_TRUE(UserDefaults::contains(kToolTipDelay));
        EXPECT_EQ(UserDefaults::integerForKey(kToolTipDelay), 0);
        // Nothing stored yet: the initial text, and opening writes no limit.
        EXPECT_EQ(panel->maxPixelsTextField()->text(), QStringLiteral("0.4"));
        EXPECT_FALSE(UserDefaults::contains(kMaxPixels));
        EXPECT_FALSE(panel->removeWatermarkCheckBox()->isChecked());
        EXPECT_TRUE(panel->removeWatermarkCheckBox()->isEnabled());
    }
    const struct {
        double stored;
        const char* shown;
    } cases[] = {{2, "2"},           {0.4, "0.4"},      {double(0.4f), "0.4"}, {0.123456, "0.12346"},
                 {0.0011, "0.0011"}, {250.75, "250.75"}};
    // Each stored double is shown through the same five-decimal formatting as formatMegapixels.
    for (const auto& c : cases) {
        UserDefaults::setDouble(kMaxPixels, c.stored);
        auto panel = openPanel();
        EXPECT_EQ(panel->maxPixelsTextField()->text(), QString::fromLatin1(c.shown)) << c.stored;
    }
}

TEST_F(SettingsPanel, StoresOnlyTypedValuesAboveTheMinimum) {
    const struct {
        const char* typed;
        bool stored;
        float value;
    } cases[] = {
        {"0.0005", false, 0},      {"0.001", false, 0}, // the minimum itself is not stored
        {"0.0011", true, 0.0011f}, {".4", true, 0.4f},  {"2", true, 2.0f}, {"1234.5", true, 1234.5f},
        {"0", false, 0},           {"-5", false, 0},    {"abc", false, 0},
    };
    // The key is removed before each case, so "stored" means some prefix or the whole typed text
    // reached the defaults. For "0.0005", every prefix is zero and the final value is below the
    // minimum of 0.001. For ".4", the lone "." is refused and ".4" is stored.
    auto panel = openPanel();
    for (const auto& c : cases) {
        UserDefaults::remove(kMaxPixels);
        retype(panel->maxPixelsTextField(), QString::fromLatin1(c.typed));
        EXPECT_EQ(UserDefaults::contains(kMaxPixels), c.stored) << c.typed;
        if (c.stored) {
            EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), c.value) << c.typed;
        }
    }
}

TEST_F(SettingsPanel, StoresTheNumberAsTypedNotAsAFloat) {
    auto panel = openPanel();
    for (const char* typed : {".4", "0.4"}) {
        UserDefaults::remove(kMaxPixels);
        retype(panel->maxPixelsTextField(), QString::fromLatin1(typed));
        // An exact double comparison, so a value widened from a float, such as 0.4000000059604645,
        // would fail.
        EXPECT_EQ(UserDefaults::doubleForKey(kMaxPixels), 0.4) << typed;
        // After sync, the settings file on disk is read to check the text form "maxPixels=0.4",
        // not a longer float expansion.
        UserDefaults::sync();
        const QString file = QSettings(QStringLiteral("Kanvo"), QStringLiteral("Kanvo")).fileName();
        const QStringList lines = QString::fromUtf8(test::readFile(file)).split(u'\n');
        EXPECT_TRUE(lines.contains(QStringLiteral("maxPixels=0.4")))
            << typed << ": " << lines.join('|').toStdString();
    }
    // Shown as stored when the panel opens again.
    panel = openPanel();
    EXPECT_EQ(panel->maxPixelsTextField()->text(), QStringLiteral("0.4"));
}

TEST_F(SettingsPanel, KeepsItsSizeAndShowsTheWholeMessage) {
    auto panel = openPanel();
    // Waiting for the window to be exposed makes the measured size the real on-screen size.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    const QSize before = panel->size();
    QLabel* message = panel->maxPixelsMessage();
    retype(panel->maxPixelsTextField(), QStringLiteral("0.0001"));
    ASSERT_TRUE(message->isVisible());
    QApplication::processEvents(); // the layout settles
    EXPECT_EQ(panel->size(), before) << "showing the message must not grow the panel";
    // Every line of the message fits, none cut at the top or bottom.
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    EXPECT_GE(message->width(), message->minimumSizeHint().width());
    // The message's rectangle, mapped into panel coordinates, must lie wholly inside the panel.
    EXPECT_TRUE(panel->rect().contains(QRect(message->mapTo(panel.get(), QPoint(0, 0)), message->size())));
    retype(panel->maxPixelsTextField(), QStringLiteral("2"));
    ASSERT_FALSE(message->isVisible());
    QApplication::processEvents();
    EXPECT_EQ(panel->size(), before) << "hiding the message must leave the panel as it was";
}

TEST_F(SettingsPanel, FollowsEveryKeystrokeAndKeepsTheLastValidValue) {
    auto panel = openPanel();
    QLineEdit* field = panel->maxPixelsTextField();
    // "1" is stored as 1. Typing ".5" then goes through "1.", which also parses as 1, and ends at
    // 1.5.
    retype(field, QStringLiteral("1"));
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), 1.0f);
    QTest::keyClicks(field, QStringLiteral(".5"));
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), 1.5f);

    // Clearing the field, or typing a zero, leaves 1.5 in force.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(field->text().isEmpty());
    // Every prefix of "0.000" is either refused or zero, so 1.5 stays in force.
    QTest::keyClicks(field, QStringLiteral("0.000"));
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), 1.5f);

    // Text set by the program is not an edit and stores nothing.
    field->setText(QStringLiteral("9"));
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), 1.5f);
}

TEST_F(SettingsPanel, CommittingInvalidTextRestoresTheLastValidText) {
    UserDefaults::setFloat(kMaxPixels, 3.0f);
    auto panel = openPanel();
    QLineEdit* field = panel->maxPixelsTextField();

    retype(field, QStringLiteral("0.0005"));
    // Return with text below the minimum restores the last valid text, "3".
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("3"));

    panel->show();
    retype(field, QStringLiteral("2.5"));
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    // A synthetic focus-out event, sent straight to the field, commits like Return does. The empty
    // field is refilled with "2.5", the last valid value, and the stored value stays 2.5.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::TabFocusReason); // leaving the field commits too
    QApplication::sendEvent(field, &focusOut);
    EXPECT_EQ(field->text(), QStringLiteral("2.5"));
    EXPECT_FLOAT_EQ(UserDefaults::floatForKey(kMaxPixels), 2.5f);
}

TEST_F(SettingsPanel, CheckBoxesStoreEveryClickAndShowTheStoredState) {
    struct Case {
        QString key;
        // A pointer to the panel's getter for each box, so one loop covers all three check boxes.
        QCheckBox* (kanvo::SettingsPanel::*box)() const;
        QString label;
    };
    const Case cases[] = {
        {kRemoveWatermark, &kanvo::SettingsPanel::removeWatermarkCheckBox,
         QStringLiteral("Remove watermark")},
        {kSteadyMovies, &kanvo::SettingsPanel::steadyMoviesCheckBox,
         QStringLiteral("Reduce flicker in movies")},
        {QStringLiteral("exactColours"), &kanvo::SettingsPanel::exactColoursCheckBox,
         QStringLiteral("Exact colours (slower)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        {
            auto panel = openPanel();
            QCheckBox* box = (panel.get()->*c.box)();
            EXPECT_EQ(box->text(), c.label);
            EXPECT_TRUE(box->isVisible());
            EXPECT_FALSE(box->isChecked());              // off when never stored
            EXPECT_FALSE(UserDefaults::contains(c.key)); // showing is not storing
            QTest::mouseClick(box, Qt::LeftButton);
            EXPECT_TRUE(box->isChecked());
            EXPECT_TRUE(UserDefaults::boolForKey(c.key));
            QTest::mouseClick(box, Qt::LeftButton);
            // The second click stores false rather than removing the key.
            EXPECT_TRUE(UserDefaults::contains(c.key));
            EXPECT_FALSE(UserDefaults::boolForKey(c.key));
        }
        // A value stored by hand before opening must show as checked.
        UserDefaults::setBool(c.key, true);
        auto panel = openPanel();
        EXPECT_TRUE((panel.get()->*c.box)()->isChecked());
    }
}

TEST_F(SettingsPanel, MovieQualityIsTheEncodersDefaultUntilChosen) {
    {
        auto panel = openPanel();
        QComboBox* quality = panel->movieQualityComboBox();
        EXPECT_TRUE(quality->isVisible());
        EXPECT_EQ(quality->currentText(), QStringLiteral("Standard"));
        EXPECT_FALSE(UserDefaults::contains(kMovieQuality)); // showing is not storing
        // Emitting activated stands in for the user picking an item. "High" stores 18, and picking
        // "Standard" removes the key again.
        quality->activated(quality->findText(QStringLiteral("High")));
        EXPECT_EQ(UserDefaults::integerForKey(kMovieQuality), 18);
        quality->activated(quality->findText(QStringLiteral("Standard")));
        EXPECT_FALSE(UserDefaults::contains(kMovieQuality));
    }
    // A value stored by hand shows as itself; a value the encoder cannot take as Standard.
    const struct {
        QVariant stored;
        QString shown;
    } cases[] = {
        {18, QStringLiteral("High")}, {28, QStringLiteral("CRF 28")}, {99, QStringLiteral("Standard")}};
    for (const auto& c : cases) {
        UserDefaults::setObject(kMovieQuality, c.stored);
        auto panel = openPanel();
        EXPECT_EQ(panel->movieQualityComboBox()->currentText(), c.shown) << c.stored.toString().toStdString();
    }
}

TEST_F(SettingsPanel, ReopeningReloadsFromTheDefaultsAndDoneCloses) {
    auto panel = openPanel();
    // "0.0" is never stored. Done only hides the panel.
    retype(panel->maxPixelsTextField(), QStringLiteral("0.0"));
    panel->doneButtonClicked();
    EXPECT_FALSE(panel->isVisible());

    UserDefaults::setFloat(kMaxPixels, 0.8f);
    UserDefaults::setBool(kRemoveWatermark, true);
    UserDefaults::setInteger(kToolTipDelay, 500);
    // Showing the panel again reloads every value from the defaults changed behind it: 0.8f
    // formats as "0.8", the check box is checked, and the tool-tip delay is reset to 0 on every
    // show.
    panel->show();
    EXPECT_EQ(panel->maxPixelsTextField()->text(), QStringLiteral("0.8"));
    EXPECT_TRUE(panel->removeWatermarkCheckBox()->isChecked());
    EXPECT_EQ(UserDefaults::integerForKey(kToolTipDelay), 0);
}

TEST_F(SettingsPanel, ToolTipStyleAnswersTheStoredDelay) {
    QApplication* app = qApp;
    const QString styleName = QApplication::style()->name();
    // The style is wrapped in a QProxyStyle. The second call keeps the same style object instead
    // of wrapping the wrapper.
    installToolTipDelayStyle(*app);
    QStyle* style = QApplication::style();
    installToolTipDelayStyle(*app); // a second call keeps the same wrapper
    EXPECT_EQ(QApplication::style(), style);

    auto* proxy = qobject_cast<QProxyStyle*>(style);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->baseStyle()->name(), styleName); // the look is kept
    // A fresh, unwrapped style of the same name supplies the platform's own delay, which the
    // wrapper must give while the key is absent, as SetUp left it.
    std::unique_ptr<QStyle> plain(QStyleFactory::create(styleName));
    ASSERT_TRUE(plain);
    EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_WakeUpDelay),
              plain->styleHint(QStyle::SH_ToolTip_WakeUpDelay)); // key absent

    // The widget gets its style from the application, so it asks the wrapper, and each stored
    // delay comes back as the hint.
    QLineEdit widget; // widgets ask through their own style(), the application's
    for (const qint64 ms : {qint64(0), qint64(250), qint64(1500)}) {
        UserDefaults::setInteger(kToolTipDelay, ms);
        EXPECT_EQ(widget.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &widget), ms);
    }
    // A negative stored delay comes back as 0.
    UserDefaults::setInteger(kToolTipDelay, -20);
    EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 0);

    // Opening the panel makes tool tips immediate.
    UserDefaults::setInteger(kToolTipDelay, 700);
    // The 700 stored just before has no effect, because opening the panel stores 0 and the hint
    // follows at once.
    auto panel = openPanel();
    EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 0);
}

} // namespace
