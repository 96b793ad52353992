#pragma once

#include <QDialog>
#include <QString>
#include <QValidator>

#include <optional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kanvo {

// Megapixel values as the settings panel shows and reads them: up to five decimals, no
// leading zero below 1, no grouping, and "." as the decimal separator whatever the locale.
QString formatMegapixels(double value);
// Accepts an optional sign, digits and at most one "." (".4", "2", "2.", "0.0011"); anything
// else (letters, spaces, ",", exponents, out of range) gives no value.
std::optional<double> parseMegapixels(const QString& text);

// The smallest megapixel limit the field lets the user commit.
inline constexpr double kMinimumMegapixels = 0.001;

// Lets the user type freely towards a number, refuses characters that can never make one,
// and on commit (Return, focus out) replaces text below the minimum or not a number with
// the last text it accepted.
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
class SettingsViewController : public QDialog {
    Q_OBJECT
public:
    explicit SettingsViewController(QWidget* parent = nullptr);

    void viewDidLoad();
    // Called for user edits of the field only (QLineEdit::textEdited).
    void controlTextDidChange();
    void doneButtonClicked();

    QLineEdit* maxPixelsTextField() const { return maxPixelsTextField_; }
    QCheckBox* removeWatermarkCheckBox() const { return removeWatermarkCheckBox_; }
    // How strongly results take the style ("styleStrength", percent) and whether they keep
    // the input's colours ("keepOriginalColours"); both written through at once.
    QSpinBox* styleStrengthSpinBox() const { return styleStrengthSpinBox_; }
    QCheckBox* keepOriginalColoursCheckBox() const { return keepOriginalColoursCheckBox_; }

    // The field's text when "maxPixels" has never been stored.
    static QString initialMaxPixelsText() { return QStringLiteral(".4"); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadFromDefaults();

    QLineEdit* maxPixelsTextField_ = nullptr;
    QCheckBox* removeWatermarkCheckBox_ = nullptr;
    QPushButton* doneButton_ = nullptr;
    QSpinBox* styleStrengthSpinBox_ = nullptr;
    QCheckBox* keepOriginalColoursCheckBox_ = nullptr;
    MegapixelValidator* megapixelFormatter_ = nullptr;
};

} // namespace kanvo
