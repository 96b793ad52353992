/*
 * A settings dialog for the megapixel limit, the remove-watermark switch, the style strength and
 * the keep-original-colours switch, each written to UserDefaults as soon as the user changes it,
 * with nothing to apply or cancel. The constructor builds the widgets and connects each one to its
 * writer, then calls viewDidLoad, which attaches the validator, connects the text field's edits
 * and loads the stored values. loadFromDefaults runs again on every show the application asks for.
 * Megapixel text passes through isNumberPrefix and parseMegapixels. MegapixelValidator remembers
 * the last text it accepted so that fixup can put it back, and the limit is stored as a float and
 * shown through formatMegapixels.
 */
#include "SettingsViewController.h"

#include "UserDefaults.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kanvo {
namespace {

const QString kMaxPixelsKey = QStringLiteral("maxPixels");
const QString kRemoveWatermarkKey = QStringLiteral("removeWatermarkChecked");
const QString kToolTipDelayKey = QStringLiteral("NSInitialToolTipDelay");
const QString kStyleStrengthKey = QStringLiteral("styleStrength");
const QString kKeepOriginalColoursKey = QStringLiteral("keepOriginalColours");

// Only ASCII digits count here as well, so from_chars sees only bytes it can read.
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Whether text is a number or could still become one by typing more: an optional sign,
// digits, at most one ".", more digits. Sets *complete when it already holds a digit.
bool isNumberPrefix(const QString& text, bool* complete) {
    int i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    bool seenDigit = false;
    bool seenPoint = false;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (isDigit(c)) {
            seenDigit = true;
        } else if (c == u'.' && !seenPoint) {
            seenPoint = true;
        } else {
            return false;
        }
    }
    *complete = seenDigit;
    return true;
}

} // namespace

// 0.4 gives "0.40000", then "0.4", then ".4". -0.25 gives "-.25". 0 gives "0." and then "0", which
// has no "0." left to shorten.
QString formatMegapixels(double value) {
    QString text = QString::number(value, 'f', 5); // C locale: "." and no grouping
    if (!text.contains(u'.')) return text;         // inf, nan
    while (text.endsWith(u'0'))
        text.chop(1);
    if (text.endsWith(u'.')) text.chop(1);
    // No leading zero below 1; zero itself stays "0" rather than an empty field.
    const bool negative = text.startsWith(u'-');
    const int integerStart = negative ? 1 : 0;
    // Only the zero right after any sign is dropped. "10.5" does not start with "0.", so it keeps
    // its digits.
    if (text.mid(integerStart).startsWith(QLatin1String("0."))) text.remove(integerStart, 1);
    if (text == QLatin1String("-0")) text = QStringLiteral("0");
    return text;
}

// Only "." is taken as the separator here; the locale's own is not read.
std::optional<double> parseMegapixels(const QString& text) {
    bool complete = false;
    if (!isNumberPrefix(text, &complete) || !complete) return std::nullopt;
    // Only ASCII is left, so the Latin-1 bytes are the characters; from_chars ignores the
    // process locale and does not take a leading "+".
    QByteArray bytes = text.toLatin1();
    if (bytes.startsWith('+')) bytes.remove(0, 1);
    double value = 0;
    const char* end = bytes.constData() + bytes.size();
    const auto [ptr, ec] = std::from_chars(bytes.constData(), end, value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

QValidator::State MegapixelValidator::validate(QString& input, int& /*pos*/) const {
    bool complete = false;
    // Keystrokes that break the shape, such as a letter or a comma, are refused, so the field
    // drops them.
    if (!isNumberPrefix(input, &complete)) return Invalid;
    // An incomplete prefix such as "-" or "." has nothing to parse and stays Intermediate.
    const std::optional<double> value = complete ? parseMegapixels(input) : std::nullopt;
    // Only a lower bound is checked. "-0.5" and "0.0005" remain Intermediate until fixup restores
    // the last accepted text.
    if (!value || !(*value >= kMinimumMegapixels)) return Intermediate;
    lastAcceptable_ = input;
    return Acceptable;
}

void MegapixelValidator::fixup(QString& input) const {
    if (!lastAcceptable_.isEmpty()) input = lastAcceptable_;
}

SettingsViewController::SettingsViewController(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Settings"));
    setWindowModality(Qt::WindowModal);

    maxPixelsTextField_ = new QLineEdit(initialMaxPixelsText(), this);
    maxPixelsTextField_->setObjectName(QStringLiteral("maxPixelsTextField"));
    maxPixelsTextField_->setToolTip(
        tr("Pictures are scaled down to this many million pixels before they are stylized."));
    removeWatermarkCheckBox_ = new QCheckBox(tr("Remove watermark"), this);
    removeWatermarkCheckBox_->setObjectName(QStringLiteral("removeWatermarkCheckBox"));
    removeWatermarkCheckBox_->setToolTip(tr("Results carry no watermark."));
    removeWatermarkCheckBox_->setEnabled(false); // enabled once the panel has loaded
    doneButton_ = new QPushButton(tr("Done"), this);
    doneButton_->setDefault(true);
    megapixelFormatter_ = new MegapixelValidator(this);
    styleStrengthSpinBox_ = new QSpinBox(this);
    styleStrengthSpinBox_->setObjectName(QStringLiteral("styleStrengthSpinBox"));
    styleStrengthSpinBox_->setRange(0, 100);
    styleStrengthSpinBox_->setSuffix(QStringLiteral(" %"));
    styleStrengthSpinBox_->setToolTip(tr("100 % is the full style; less mixes in the picture as it was."));
    keepOriginalColoursCheckBox_ = new QCheckBox(tr("Keep original colours"), this);
    keepOriginalColoursCheckBox_->setObjectName(QStringLiteral("keepOriginalColoursCheckBox"));
    keepOriginalColoursCheckBox_->setToolTip(
        tr("Results take the style's brushwork and the picture's colours."));

    auto* form = new QFormLayout;
    form->addRow(tr("Maximum megapixels:"), maxPixelsTextField_);
    form->addRow(QString(), removeWatermarkCheckBox_);
    form->addRow(tr("Style strength:"), styleStrengthSpinBox_);
    form->addRow(QString(), keepOriginalColoursCheckBox_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(doneButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(doneButton_, &QPushButton::clicked, this, &SettingsViewController::doneButtonClicked);
    // Clicks only: showing the stored state must not write it back.
    connect(removeWatermarkCheckBox_, &QCheckBox::clicked, this,
            [](bool checked) { UserDefaults::setBool(kRemoveWatermarkKey, checked); });
    // setValue also emits valueChanged, which is why loadFromDefaults blocks this box while it
    // loads.
    connect(styleStrengthSpinBox_, &QSpinBox::valueChanged, this,
            [](int percent) { UserDefaults::setInteger(kStyleStrengthKey, percent); });
    connect(keepOriginalColoursCheckBox_, &QCheckBox::clicked, this,
            [](bool checked) { UserDefaults::setBool(kKeepOriginalColoursKey, checked); });

    viewDidLoad();
}

void SettingsViewController::viewDidLoad() {
    UserDefaults::setInteger(kToolTipDelayKey, 0);
    maxPixelsTextField_->setValidator(megapixelFormatter_);
    // Only user edits reach controlTextDidChange. UniqueConnection keeps a second viewDidLoad from
    // connecting it again.
    connect(maxPixelsTextField_, &QLineEdit::textEdited, this, &SettingsViewController::controlTextDidChange,
            Qt::UniqueConnection);
    loadFromDefaults();
    removeWatermarkCheckBox_->setEnabled(true);
}

void SettingsViewController::loadFromDefaults() {
    // setText runs the validator, which remembers the text as the one to fall back to.
    maxPixelsTextField_->setText(UserDefaults::contains(kMaxPixelsKey)
                                     ? formatMegapixels(UserDefaults::floatForKey(kMaxPixelsKey))
                                     : initialMaxPixelsText());
    removeWatermarkCheckBox_->setChecked(UserDefaults::boolForKey(kRemoveWatermarkKey));
    const QSignalBlocker quiet(styleStrengthSpinBox_); // showing the value must not store it
    // A missing key means full strength. A stored value is clamped and rounded: 42.6 shows as 43,
    // 150 as 100, and a value that is not finite as 100.
    const double strength =
        UserDefaults::contains(kStyleStrengthKey) ? UserDefaults::doubleForKey(kStyleStrengthKey) : 100;
    styleStrengthSpinBox_->setValue(
        std::isfinite(strength) ? int(std::lround(std::clamp(strength, 0.0, 100.0))) : 100);
    keepOriginalColoursCheckBox_->setChecked(UserDefaults::boolForKey(kKeepOriginalColoursKey));
}

void SettingsViewController::controlTextDidChange() {
    const std::optional<double> value = parseMegapixels(maxPixelsTextField_->text());
    if (!value) return;
    // The comparison uses the float value. Typing "0.001" gives 0.001f, which is not greater than
    // 0.001f, so it is not stored; "0.0011" is stored. Zero and negative numbers are never
    // written.
    const float megapixels = static_cast<float>(*value);
    if (megapixels > 0.001f) UserDefaults::setFloat(kMaxPixelsKey, megapixels);
}

void SettingsViewController::doneButtonClicked() {
    accept();
}

// Only shows asked for by the application reload. Those from the window system, such as restoring
// a minimised window, keep the field's text.
void SettingsViewController::showEvent(QShowEvent* event) {
    // A panel kept between openings shows what is stored now, as a new one would.
    if (!event->spontaneous()) {
        UserDefaults::setInteger(kToolTipDelayKey, 0);
        loadFromDefaults();
    }
    QDialog::showEvent(event);
}

} // namespace kanvo
