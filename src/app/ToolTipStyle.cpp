// SPDX-License-Identifier: GPL-3.0-or-later
#include "ToolTipStyle.h"

#include "SettingsKeys.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QStyleFactory>

#include <algorithm>
#include <limits>

namespace kanvo {

int ToolTipDelayStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* returnData) const {
    static const QString key = SettingsKeys::initialToolTipDelay;
    if (hint == SH_ToolTip_WakeUpDelay && UserDefaults::contains(key)) {
        const qint64 ms = UserDefaults::integerForKey(key);
        return static_cast<int>(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max()));
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void installToolTipDelayStyle(QApplication& app) {
    QStyle* current = QApplication::style();
    if (qobject_cast<ToolTipDelayStyle*>(current)) return;
    // The application owns and deletes its current style when it is replaced, so the proxy
    // wraps a fresh instance of the same style rather than the current one.
    QStyle* base = current ? QStyleFactory::create(current->name()) : nullptr;
    app.setStyle(new ToolTipDelayStyle(base)); // a null base means the platform's default style
}

} // namespace kanvo
