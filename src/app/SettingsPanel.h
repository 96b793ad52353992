// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QLocale>
#include <QString>
#include <QValidator>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kanvo {

// Megapixel values as the settings panel shows and reads them: up to five decimals, a
// leading zero below 1 ("0.4"), no grouping, and "." as the decimal separator whatever the
// locale.
QString formatMegapixels(double value);
// Accepts an optional sign, digits and at most one decimal separator, either "." or the
// locale's own (".4", "2", "2.", "0.0011", and "0,4" where the comma is the locale's);
// anything else (letters, spaces, grouping, exponents, out of range) gives no value.
std::optional<double> parseMegapixels(const QString& text, const QLocale& locale = QLocale());

// The smallest megapixel limit the field lets the user commit.
inline constexpr double kMinimumMegapixels = 0.001;
// The largest limit stored: far beyond any picture that can be read (about 128 megapixels),
// and small enough that the pixel budget it gives is an ordinary number.
inline constexpr double kMaximumMegapixels = 10000;
// Whether a parsed value may be stored: above the minimum and at most the maximum.
bool isStorableMegapixels(double value);

// Lets the user type freely (text that is not a storable number stays in the field, and the
// panel says what it takes) and on commit (Return, focus out) replaces text out of range or
// not a number with the last text it accepted.
class MegapixelValidator : public QValidator {
    Q_OBJECT
public:
    explicit MegapixelValidator(QObject* parent = nullptr) : QValidator(parent) {}
    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

private:
    mutable QString lastAcceptable_;
};

// The settings panel: the megapixel limit ("maxPixels") and the remove-watermark switch
// ("removeWatermarkChecked"), both written through to the user defaults at once; there is
// nothing to apply or cancel. Window-modal: show it with open() (or show()); Done, Return
// and Escape close it. Every showing reloads both settings from the user defaults.
class SettingsPanel : public QDialog {
    Q_OBJECT
public:
    explicit SettingsPanel(QWidget* parent = nullptr);

    void viewDidLoad();
    // Called for user edits of the field only (QLineEdit::textEdited).
    void controlTextDidChange();
    void doneButtonClicked();

    QLineEdit* maxPixelsTextField() const { return maxPixelsTextField_; }
    // Says which values the field takes while its text is one it cannot store.
    QLabel* maxPixelsMessage() const { return maxPixelsMessage_; }
    QCheckBox* removeWatermarkCheckBox() const { return removeWatermarkCheckBox_; }
    QCheckBox* steadyMoviesCheckBox() const { return steadyMoviesCheckBox_; }
    QCheckBox* exactColoursCheckBox() const { return exactColoursCheckBox_; }
    // How strongly results take the style ("styleStrength", percent) and whether they keep
    // the input's colours ("keepOriginalColours"); both written through at once.
    QSpinBox* styleStrengthSpinBox() const { return styleStrengthSpinBox_; }
    QCheckBox* keepOriginalColoursCheckBox() const { return keepOriginalColoursCheckBox_; }
    // Movies' H.264 quality ("movieQuality"): Standard (the encoder's default, the key
    // removed) or High (CRF 18); a value stored by hand shows as its own entry.
    QComboBox* movieQualityComboBox() const { return movieQualityComboBox_; }
    // Pictures kept at their size ("originalSize"; the megapixel field is then disabled, its
    // value kept) and the size of the brush strokes in pictures ("strokeScale", percent).
    QCheckBox* originalSizeCheckBox() const { return originalSizeCheckBox_; }
    QSpinBox* strokeScaleSpinBox() const { return strokeScaleSpinBox_; }
    // Removes the frames that stopped movie jobs keep to go on from (those not in use); it
    // says how much they take, and is off when there are none.
    QPushButton* discardKeptFramesButton() const { return discardKeptFramesButton_; }

    // The field's text when "maxPixels" has never been stored.
    static QString initialMaxPixelsText() { return QStringLiteral("0.4"); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadFromDefaults();
    void showKeptFrames();
    void updateMessage();

    QLineEdit* maxPixelsTextField_ = nullptr;
    QLabel* maxPixelsMessage_ = nullptr;
    QCheckBox* removeWatermarkCheckBox_ = nullptr;
    QCheckBox* steadyMoviesCheckBox_ = nullptr; // "steadyMovies"
    QCheckBox* exactColoursCheckBox_ = nullptr; // "exactColours"
    QPushButton* discardKeptFramesButton_ = nullptr;
    QPushButton* doneButton_ = nullptr;
    QSpinBox* styleStrengthSpinBox_ = nullptr;
    QCheckBox* keepOriginalColoursCheckBox_ = nullptr;
    QComboBox* movieQualityComboBox_ = nullptr;
    QCheckBox* originalSizeCheckBox_ = nullptr;
    QSpinBox* strokeScaleSpinBox_ = nullptr;
    MegapixelValidator* megapixelFormatter_ = nullptr;
};

} // namespace kanvo
