// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutputName.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace kanvo {

QString styleVariantLabel(const StyleMixOptions& options) {
    QString label;
    if (options.strengthPercent < 100)
        label += QStringLiteral(" %1%").arg(std::max(options.strengthPercent, 0));
    if (options.keepOriginalColours) label += QStringLiteral(" colours");
    return label;
}

QString outputFileName(const QString& inputFileName, const QString& modelTitle,
                       std::optional<double> megapixels, const StyleMixOptions& options) {
    const QFileInfo in(inputFileName);
    const QString base = in.completeBaseName();
    QString out = base.startsWith(QLatin1String("Kanvo")) ? QString() : QStringLiteral("Kanvo - ");
    out += base;
    out += QStringLiteral(" - ");
    out += modelTitle;
    out += styleVariantLabel(options);
    if (megapixels) {
        char mp[64];
        std::snprintf(mp, sizeof mp, "%.1fMP", *megapixels);
        out += QLatin1Char(' ') + QString::fromLatin1(mp);
    }
    out += QLatin1Char('.') + in.suffix();
    return out;
}

} // namespace kanvo
