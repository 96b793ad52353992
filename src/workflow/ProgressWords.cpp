// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgressWords.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace kanvo {

namespace {
// Below this share done, a run's speed is not known well enough to say anything.
constexpr double kFirstEstimateAt = 0.02;
// How much of each new measurement goes into the smoothed estimate.
constexpr double kSmoothing = 0.25;
} // namespace

void TimeLeft::update(double fraction, double elapsedSeconds) {
    if (!std::isfinite(fraction) || !std::isfinite(elapsedSeconds)) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction < fraction_) reset();
    fraction_ = fraction;
    elapsed_ = std::max(0.0, elapsedSeconds);
    if (fraction_ < kFirstEstimateAt || elapsed_ <= 0) return;
    const double measured = elapsed_ / fraction_;
    total_ = total_ ? *total_ + kSmoothing * (measured - *total_) : measured;
}

std::optional<double> TimeLeft::seconds() const {
    if (!total_) return std::nullopt;
    return std::max(0.0, *total_ - elapsed_);
}

QString timeLeftWords(double seconds) {
    const double s = std::max(0.0, seconds);
    if (s < 57.5) return QStringLiteral("about %1 s left").arg(std::max(5, int(std::lround(s / 5)) * 5));
    const long minutes = std::lround(s / 60);
    if (minutes < 60) return QStringLiteral("about %1 min left").arg(minutes);
    const long tens = std::lround(s / 600); // in 10-minute steps
    const long hours = tens / 6, rest = (tens % 6) * 10;
    if (rest == 0) return QStringLiteral("about %1 h left").arg(hours);
    return QStringLiteral("about %1 h %2 min left").arg(hours).arg(rest);
}

QString progressWords(const ProgressPlace& p) {
    QStringList parts;
    if (p.fileCount > 1) parts << QStringLiteral("file %1 of %2").arg(p.file).arg(p.fileCount);
    if (p.frame > 0)
        parts << (p.frameCount > 0 ? QStringLiteral("frame %1 of %2").arg(p.frame).arg(p.frameCount)
                                   : QStringLiteral("frame %1").arg(p.frame));
    if (p.styleCount > 1) parts << QStringLiteral("style %1 of %2").arg(p.style).arg(p.styleCount);
    if (p.secondsLeft) parts << timeLeftWords(*p.secondsLeft);
    QString words = parts.join(QStringLiteral(" \u00b7 "));
    if (!words.isEmpty()) words[0] = words[0].toUpper();
    return words;
}

} // namespace kanvo
