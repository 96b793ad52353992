// SPDX-License-Identifier: GPL-3.0-or-later
#include "SettingsPanel.h"

#include "KeptFrames.h"
#include "SettingsKeys.h"
#include "StyleMix.h"
#include "StylizeJob.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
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

const QString kMaxPixelsKey = SettingsKeys::maxPixels;
const QString kRemoveWatermarkKey = SettingsKeys::removeWatermarkChecked;
const QString kToolTipDelayKey = SettingsKeys::initialToolTipDelay;
const QString kSteadyMoviesKey = SettingsKeys::steadyMovies;
const QString kStyleStrengthKey = SettingsKeys::styleStrength;
const QString kKeepOriginalColoursKey = SettingsKeys::keepOriginalColours;
const QString kMovieQualityKey = SettingsKeys::movieQuality;

// Only ASCII 0 to 9 count, unlike QChar::isDigit, which also takes digits from other scripts; this
// keeps the text that reaches from_chars to bytes it can read.
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// The locale's decimal separator when it is one character other than "."; else none.
QChar localeDecimal(const QLocale& locale) {
    // A locale whose separator is "." or longer than one character gets a null QChar, and
    // withPoint then returns its text untouched.
    const QString point = locale.decimalPoint();
    return point.size() == 1 && point[0] != u'.' ? point[0] : QChar();
}

// The text with the locale's decimal separator written as "."; a text holding both kinds
// comes back unchanged (and then fails to parse for its two separators).
QString withPoint(const QString& text, const QLocale& locale) {
    const QChar decimal = localeDecimal(locale);
    // In a comma locale "1,5" becomes "1.5" and "1.5" comes back as it is. "1.000,5" holds both
    // separators, so it is returned unchanged and isNumberPrefix refuses it at the comma.
    if (decimal.isNull() || !text.contains(decimal) || text.contains(u'.')) return text;
    QString out = text;
    out.replace(decimal, u'.');
    return out;
}

// Whether text is a number or could still become one by typing more: an optional sign,
// digits, at most one ".", more digits. Sets *complete when it already holds a digit.
bool isNumberPrefix(const QString& text, bool* complete) {
    // A sign is taken only as the very first character, so "1-" and "--1" fail in the loop.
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
            // "1.2.3" fails at its second point. On a false return *complete is left as the caller
            // set it. "-" and "." return true with *complete false.
            return false;
        }
    }
    *complete = seenDigit;
    return true;
}

} // namespace

// The value is rounded to five decimals, then trailing zeros and a bare point are cut. 0.4 gives
// "0.40000" and then "0.4", and 2 gives "2.00000" and then "2". 0.000001 gives "0.00000", then
// "0.", then "0".
QString formatMegapixels(double value) {
    QString text = QString::number(value, 'f', 5); // C locale: "." and no grouping
    if (!text.contains(u'.')) return text;         // inf, nan
    while (text.endsWith(u'0'))
        text.chop(1);
    if (text.endsWith(u'.')) text.chop(1);
    // A small negative value such as -0.000001 rounds to "-0.00000" and trims to "-0"; it is shown
    // as "0".
    if (text == QLatin1String("-0")) text = QStringLiteral("0");
    return text;
}

// NaN and infinities fail isfinite. The minimum itself is not storable, while the maximum (10000)
// is.
bool isStorableMegapixels(double value) {
    return std::isfinite(value) && value > kMinimumMegapixels && value <= kMaximumMegapixels;
}

// The locale's separator is first written as ".", then the shape is checked, then from_chars reads
// the number with the C rules. With a comma locale, "0,4" gives 0.4.
std::optional<double> parseMegapixels(const QString& typed, const QLocale& locale) {
    const QString text = withPoint(typed, locale);
    bool complete = false;
    // Empty text, "-", "+" and "." are prefixes with no digit, so they give no value.
    if (!isNumberPrefix(text, &complete) || !complete) return std::nullopt;
    // Only ASCII is left, so the Latin-1 bytes are the characters; from_chars ignores the
    // process locale and does not take a leading "+".
    QByteArray bytes = text.toLatin1();
    if (bytes.startsWith('+')) bytes.remove(0, 1);
    double value = 0;
    const char* end = bytes.constData() + bytes.size();
    const auto [ptr, ec] = std::from_chars(bytes.constData(), end, value, std::chars_format::fixed);
    // A digit string too long for a double comes back as result_out_of_range and gives no value.
    // ptr != end catches any characters from_chars left unread.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Invalid is never returned, so every keystroke stays in the field. Only Acceptable text becomes
// the fallback for fixup, and both bounds count as in range here.
QValidator::State MegapixelValidator::validate(QString& input, int& /*pos*/) const {
    // Nothing typed is refused outright: a keystroke dropped in silence would turn "1,5"
    // into "15". What cannot be stored stays visible, and the panel says why.
    const std::optional<double> value = parseMegapixels(input);
    if (!value || !(*value >= kMinimumMegapixels) || !(*value <= kMaximumMegapixels)) return Intermediate;
    // Mutable because validate is const. Texts set by the program count too, so the setText in
    // loadFromDefaults records the loaded value here.
    lastAcceptable_ = input;
    return Acceptable;
}

void MegapixelValidator::fixup(QString& input) const {
    // Qt calls fixup on commit when the text is not Acceptable. Before anything has been accepted,
    // the typed text stays as it is.
    if (!lastAcceptable_.isEmpty()) input = lastAcceptable_;
}

// Every widget has this dialog as its parent, which owns it. The connections are made before
// viewDidLoad, so the loading it does already reaches updateMessage through textChanged.
SettingsPanel::SettingsPanel(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Settings"));
    setWindowModality(Qt::WindowModal);

    // The validator is not attached yet, so this first text is not recorded as the fallback. The
    // setText in loadFromDefaults records it.
    maxPixelsTextField_ = new QLineEdit(initialMaxPixelsText(), this);
    maxPixelsTextField_->setObjectName(QStringLiteral("maxPixelsTextField"));
    maxPixelsTextField_->setToolTip(
        tr("Pictures are scaled down to this many million pixels before they are stylized."));
    removeWatermarkCheckBox_ = new QCheckBox(tr("Remove watermark"), this);
    removeWatermarkCheckBox_->setObjectName(QStringLiteral("removeWatermarkCheckBox"));
    removeWatermarkCheckBox_->setToolTip(tr("Results carry no watermark."));
    removeWatermarkCheckBox_->setEnabled(false); // enabled once the panel has loaded
    steadyMoviesCheckBox_ = new QCheckBox(tr("Reduce flicker in movies"), this);
    steadyMoviesCheckBox_->setObjectName(QStringLiteral("steadyMoviesCheckBox"));
    steadyMoviesCheckBox_->setToolTip(tr(
        "Each stylized frame follows the motion of the previous one where the movie's content carries on."));
    exactColoursCheckBox_ = new QCheckBox(tr("Exact colours (slower)"), this);
    exactColoursCheckBox_->setObjectName(QStringLiteral("exactColoursCheckBox"));
    exactColoursCheckBox_->setToolTip(
        tr("Every calculation of the style in full precision: colours within two "
           "levels of the style's own, at some cost in speed on processors "
           "with faster half-precision arithmetic."));
    doneButton_ = new QPushButton(tr("Done"), this);
    doneButton_->setDefault(true);
    megapixelFormatter_ = new MegapixelValidator(this);
    maxPixelsMessage_ = new QLabel(this);
    maxPixelsMessage_->setObjectName(QStringLiteral("maxPixelsMessage"));
    maxPixelsMessage_->setWordWrap(true);
    // The bounds go through formatMegapixels and always use "." as separator, while the example
    // number follows the user's locale, for instance "1,5". parseMegapixels accepts both forms.
    maxPixelsMessage_->setText(tr("Type a number of megapixels above %1 and up to %2, for example %3.")
                                   .arg(formatMegapixels(kMinimumMegapixels),
                                        formatMegapixels(kMaximumMegapixels),
                                        QLocale().toString(1.5, 'f', 1)));
    // The message's lines are part of the panel's size from the start, so showing it moves
    // nothing and hiding it leaves no gap to shrink.
    QSizePolicy messagePolicy = maxPixelsMessage_->sizePolicy();
    messagePolicy.setRetainSizeWhenHidden(true);
    maxPixelsMessage_->setSizePolicy(messagePolicy);
    maxPixelsMessage_->setVisible(false);
    styleStrengthSpinBox_ = new QSpinBox(this);
    styleStrengthSpinBox_->setObjectName(QStringLiteral("styleStrengthSpinBox"));
    styleStrengthSpinBox_->setRange(0, 100);
    styleStrengthSpinBox_->setSuffix(QStringLiteral(" %"));
    styleStrengthSpinBox_->setToolTip(tr("100 % is the full style; less mixes in the picture as it was."));
    keepOriginalColoursCheckBox_ = new QCheckBox(tr("Keep original colours"), this);
    keepOriginalColoursCheckBox_->setObjectName(QStringLiteral("keepOriginalColoursCheckBox"));
    keepOriginalColoursCheckBox_->setToolTip(
        tr("Results take the style's brushwork and the picture's colours."));
    movieQualityComboBox_ = new QComboBox(this);
    movieQualityComboBox_->setObjectName(QStringLiteral("movieQualityComboBox"));
    // Data -1 stands for Standard, and the activated handler removes the stored key for any
    // negative data.
    movieQualityComboBox_->addItem(tr("Standard"), -1);
    movieQualityComboBox_->addItem(tr("High"), StylizeSettings::kHighMovieQuality);
    movieQualityComboBox_->setToolTip(
        tr("High keeps more of the style's detail in movies, in larger files."));

    originalSizeCheckBox_ = new QCheckBox(tr("Original size"), this);
    originalSizeCheckBox_->setObjectName(QStringLiteral("originalSizeCheckBox"));
    originalSizeCheckBox_->setToolTip(tr("Pictures are stylized at their own size, however large."));
    strokeScaleSpinBox_ = new QSpinBox(this);
    strokeScaleSpinBox_->setObjectName(QStringLiteral("strokeScaleSpinBox"));
    strokeScaleSpinBox_->setRange(StylizeSettings::kMinStrokeScale, StylizeSettings::kMaxStrokeScale);
    strokeScaleSpinBox_->setSingleStep(25);
    strokeScaleSpinBox_->setSuffix(QStringLiteral(" %"));
    strokeScaleSpinBox_->setToolTip(
        tr("Size of the brush strokes in pictures: 200 % paints strokes twice as large at the same "
           "picture size."));
    discardKeptFramesButton_ = new QPushButton(this);
    discardKeptFramesButton_->setObjectName(QStringLiteral("discardKeptFramesButton"));
    discardKeptFramesButton_->setToolTip(
        tr("A stopped movie keeps its finished frames, so that making it again goes on where it stopped."));

    auto* form = new QFormLayout;
    form->addRow(tr("Maximum megapixels:"), maxPixelsTextField_);
    form->addRow(QString(), originalSizeCheckBox_);
    form->addRow(tr("Stroke scale:"), strokeScaleSpinBox_);
    form->addRow(QString(), removeWatermarkCheckBox_);
    form->addRow(QString(), steadyMoviesCheckBox_);
    form->addRow(tr("Style strength:"), styleStrengthSpinBox_);
    form->addRow(QString(), keepOriginalColoursCheckBox_);
    form->addRow(tr("Movie quality:"), movieQualityComboBox_);
    form->addRow(QString(), exactColoursCheckBox_);
    form->addRow(tr("Unfinished movies:"), discardKeptFramesButton_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(doneButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(maxPixelsMessage_);
    layout->addLayout(buttons);

    // textChanged fires for loads done by the program as well as for typing, so the message
    // follows both.
    connect(maxPixelsTextField_, &QLineEdit::textChanged, this, &SettingsPanel::updateMessage);
    connect(doneButton_, &QPushButton::clicked, this, &SettingsPanel::doneButtonClicked);
    // Clicks only: showing the stored state must not write it back.
    connect(originalSizeCheckBox_, &QCheckBox::clicked, this, [this](bool checked) {
        UserDefaults::setBool(SettingsKeys::originalSize, checked);
        maxPixelsTextField_->setEnabled(!checked);
    });
    // valueChanged also fires on setValue, which is why loadFromDefaults blocks this box's signals
    // while it loads.
    connect(strokeScaleSpinBox_, &QSpinBox::valueChanged, this,
            [](int percent) { UserDefaults::setInteger(SettingsKeys::strokeScale, percent); });
    connect(removeWatermarkCheckBox_, &QCheckBox::clicked, this,
            [](bool checked) { UserDefaults::setBool(kRemoveWatermarkKey, checked); });
    connect(steadyMoviesCheckBox_, &QCheckBox::clicked, this,
            [](bool checked) { UserDefaults::setBool(kSteadyMoviesKey, checked); });
    connect(exactColoursCheckBox_, &QCheckBox::clicked, this,
            [](bool checked) { UserDefaults::setBool(SettingsKeys::exactColours, checked); });
    connect(styleStrengthSpinBox_, &QSpinBox::valueChanged, this,
            [](int percent) { UserDefaults::setInteger(kStyleStrengthKey, percent); });
    connect(keepOriginalColoursCheckBox_, &QCheckBox::clicked, this,
            [](bool checked) { UserDefaults::setBool(kKeepOriginalColoursKey, checked); });
    connect(discardKeptFramesButton_, &QPushButton::clicked, this, [this] {
        // The button's text and enabled state are refreshed afterwards, so they show the new total
        // (usually "No kept frames").
        KeptFrames::discardAll();
        showKeptFrames();
    });
    // activated fires only for the user's choices, not for setCurrentIndex in loadFromDefaults, so
    // loading never writes the quality back.
    connect(movieQualityComboBox_, &QComboBox::activated, this, [this](int index) {
        const int crf = movieQualityComboBox_->itemData(index).toInt();
        if (crf < 0)
            UserDefaults::remove(kMovieQualityKey);
        else
            UserDefaults::setInteger(kMovieQualityKey, crf);
    });

    viewDidLoad();
}

void SettingsPanel::viewDidLoad() {
    // Zero is written under the tooltip delay key here and again on every show.
    UserDefaults::setInteger(kToolTipDelayKey, 0);
    // From here on every setText passes through the validator, which updates the fallback text.
    maxPixelsTextField_->setValidator(megapixelFormatter_);
    // textEdited fires for user edits only, so loading never stores a value. UniqueConnection
    // keeps a repeated viewDidLoad from connecting the handler twice.
    connect(maxPixelsTextField_, &QLineEdit::textEdited, this, &SettingsPanel::controlTextDidChange,
            Qt::UniqueConnection);
    loadFromDefaults();
    removeWatermarkCheckBox_->setEnabled(true);
}

void SettingsPanel::loadFromDefaults() {
    // setText runs the validator, which remembers the text as the one to fall back to.
    maxPixelsTextField_->setText(UserDefaults::contains(kMaxPixelsKey)
                                     ? formatMegapixels(UserDefaults::doubleForKey(kMaxPixelsKey))
                                     : initialMaxPixelsText());
    removeWatermarkCheckBox_->setChecked(UserDefaults::boolForKey(kRemoveWatermarkKey));
    steadyMoviesCheckBox_->setChecked(UserDefaults::boolForKey(kSteadyMoviesKey));
    exactColoursCheckBox_->setChecked(UserDefaults::boolForKey(SettingsKeys::exactColours));
    // The blocker stays in force until the function returns; the one for the stroke scale below
    // works the same way.
    const QSignalBlocker quiet(styleStrengthSpinBox_); // showing the value must not store it
    styleStrengthSpinBox_->setValue(StylizeSettings::storedStyleMix().strengthPercent);
    const PictureSizing sizing = StylizeSettings::storedSizing();
    originalSizeCheckBox_->setChecked(sizing.originalSize);
    maxPixelsTextField_->setEnabled(!sizing.originalSize);
    const QSignalBlocker quietScale(strokeScaleSpinBox_);
    strokeScaleSpinBox_->setValue(sizing.strokeScalePercent);
    keepOriginalColoursCheckBox_->setChecked(UserDefaults::boolForKey(kKeepOriginalColoursKey));
    bool stored = false;
    const int crf = UserDefaults::objectForKey(kMovieQualityKey).toInt(&stored);
    // A stored 23 is kept and shown as its own "CRF 23" entry. 60, a missing key or a value that
    // is not a number falls back to -1, which is Standard.
    const int quality = stored && crf >= 0 && crf <= 51 ? crf : -1;
    // Added entries stay between showings, and this check keeps them from being added twice.
    if (movieQualityComboBox_->findData(quality) < 0)
        movieQualityComboBox_->addItem(tr("CRF %1").arg(quality), quality);
    movieQualityComboBox_->setCurrentIndex(movieQualityComboBox_->findData(quality));
    // Called directly, so the message matches the loaded text whatever signals setText emitted.
    updateMessage();
    showKeptFrames();
}

void SettingsPanel::showKeptFrames() {
    // The size is written in the panel's locale. A total of zero or less shows "No kept frames"
    // and disables the button.
    const qint64 bytes = KeptFrames::totalSize();
    discardKeptFramesButton_->setText(
        bytes > 0 ? tr("Discard their kept frames (%1)").arg(locale().formattedDataSize(bytes))
                  : tr("No kept frames"));
    discardKeptFramesButton_->setEnabled(bytes > 0);
}

void SettingsPanel::updateMessage() {
    const std::optional<double> value = parseMegapixels(maxPixelsTextField_->text());
    // Shown for text that parses to nothing, such as "abc" or "", and for values outside the
    // storable range, such as "0" or "20000".
    maxPixelsMessage_->setVisible(!value || !isStorableMegapixels(*value));
}

void SettingsPanel::controlTextDidChange() {
    const std::optional<double> value = parseMegapixels(maxPixelsTextField_->text());
    // Any other text leaves the stored limit as it was. On commit the validator's fixup puts back
    // the last accepted text.
    if (!value || !isStorableMegapixels(*value)) return;
    // The number as typed: 0.4 is stored as 0.4, not as a float's nearest value widened.
    UserDefaults::setDouble(kMaxPixelsKey, *value);
}

void SettingsPanel::doneButtonClicked() {
    // Closing stores nothing, because every control has already written its value.
    accept();
}

void SettingsPanel::showEvent(QShowEvent* event) {
    // A panel kept between openings shows what is stored now, as a new one would.
    if (!event->spontaneous()) {
        UserDefaults::setInteger(kToolTipDelayKey, 0);
        loadFromDefaults();
    }
    QDialog::showEvent(event);
}

} // namespace kanvo
