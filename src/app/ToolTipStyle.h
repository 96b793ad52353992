// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProxyStyle>

class QApplication;

namespace kanvo {

// Answers the tool tip wake-up delay from the user default "NSInitialToolTipDelay"
// (milliseconds), read at every query so a change takes effect at once; everything else,
// and the delay while the key is absent, comes from the wrapped style.
class ToolTipDelayStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

// Wraps the application's current style in a ToolTipDelayStyle (once; calling it again does
// nothing).
void installToolTipDelayStyle(QApplication& app);

} // namespace kanvo
