// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutputName.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace kanvo {

QString styleVariantLabel(const StyleMixOptions& options, bool steady) {
    QString label;
    // Only strengths below 100 are named, and a negative one reads " 0%", so -5 gives " 0%" and
    // 150 gives nothing.
    if (options.strengthPercent < 100)
        label += QStringLiteral(" %1%").arg(std::max(options.strengthPercent, 0));
    if (options.keepOriginalColours) label += QStringLiteral(" colours");
    if (steady) label += QStringLiteral(" steady");
    return label;
}

QString megapixelLabel(double megapixels) {
    char text[64];
    // Six fixed decimals, then trailing zeros are trimmed: 0.4 prints "0.400000" and becomes
    // "0.4", while 2 becomes "2.0".
    std::snprintf(text, sizeof text, "%.6f", megapixels);
    QString label = QString::fromLatin1(text);
    const qsizetype dot = label.indexOf(QLatin1Char('.'));
    // A printout without a dot, such as "inf", is returned as it is.
    if (dot < 0) return label;
    qsizetype end = label.size();
    // Stopping at dot + 2 keeps at least one decimal.
    while (end > dot + 2 && label.at(end - 1) == QLatin1Char('0'))
        --end;
    label.truncate(end);
    return label;
}

QString outputFileName(const QString& inputFileName, const QString& modelTitle,
                       std::optional<double> megapixels, const StyleMixOptions& options, bool steady,
                       const PictureSizing& sizing) {
    const QFileInfo in(inputFileName);
    // completeBaseName drops only the last suffix, so "a.b.png" keeps "a.b".
    const QString base = in.completeBaseName();
    // The test is case-sensitive: "kanvo x" still gets the prefix.
    QString out = base.startsWith(QLatin1String("Kanvo")) ? QString() : QStringLiteral("Kanvo - ");
    out += base;
    out += QStringLiteral(" - ");
    out += modelTitle;
    out += styleVariantLabel(options, steady);
    if (sizing.strokeScalePercent != 100)
        out += QStringLiteral(" strokes %1%").arg(sizing.strokeScalePercent);
    // "original" needs a megapixel value as well, so movies get neither label.
    if (sizing.originalSize && megapixels)
        out += QStringLiteral(" original");
    else if (megapixels)
        out += QLatin1Char(' ') + megapixelLabel(*megapixels) + QStringLiteral("MP");
    out += QLatin1Char('.') + in.suffix();
    return out;
}

} // namespace kanvo
