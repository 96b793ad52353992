// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgressWords.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace kanvo {

namespace {
// A new estimate within this share (or kCloseSeconds) of the running one does not replace it.
constexpr double kCloseShare = 0.15;
constexpr double kCloseSeconds = 3.0;
} // namespace

void TimeLeft::update(double done, double elapsed) {
    if (!std::isfinite(done) || !std::isfinite(elapsed)) return;
    // Out-of-range values are clamped: a share above 1 counts as 1, a negative time as 0.
    done = std::clamp(done, 0.0, 1.0);
    elapsed = std::max(0.0, elapsed);
    // A share that went back restarts the estimate from nothing, so this piece is measured from 0
    // done at 0 seconds.
    if (done < done_) *this = TimeLeft();
    const double piece = done - done_;
    const double took = elapsed - at_;
    done_ = done;
    at_ = elapsed;
    // A call that shows no progress, or a clock that went back, moves the marks without adding a
    // piece.
    if (piece <= 0 || took < 0) return;

    latest_.emplace_back(piece, took);
    if (latest_.size() > size_t(kWindow)) latest_.pop_front();
    double share = 0, seconds = 0;
    for (const auto& [s, t] : latest_) {
        share += s;
        seconds += t;
    }
    // share is positive because only pieces with progress are stored; pieces of 0.1 in 10 s and
    // 0.1 in 11 s give 21 / 0.2 × 0.8 = 84 s for the remaining 0.8.
    const double fresh = seconds / share * (1.0 - done);
    if (left_) {
        const double running = std::max(0.0, *left_ - (elapsed - leftAt_));
        // With 90 s given out at 10 s, running is 79 s at 21 s; a fresh 84 s is within max(3,
        // 11.85) of that, so 79 s is kept and counted down.
        if (std::abs(fresh - running) <= std::max(kCloseSeconds, kCloseShare * running)) {
            left_ = running;
            leftAt_ = elapsed;
            return;
        }
    }
    left_ = fresh;
    leftAt_ = elapsed;
}

std::optional<double> TimeLeft::secondsLeft(double now) const {
    if (!left_) return std::nullopt;
    // A now earlier than leftAt_ gives the stored estimate unchanged rather than a larger one.
    return std::max(0.0, *left_ - std::max(0.0, now - leftAt_));
}

QString timeLeftWords(double seconds) {
    const double s = std::max(0.0, seconds);
    // Rounded to 5 s steps and never under 5: 12 s says 10 s and 2 s says 5 s; from 57.5 s on, the
    // seconds would round to 60, so minutes are said instead.
    if (s < 57.5) return QStringLiteral("about %1 s left").arg(std::max(5, int(std::lround(s / 5)) * 5));
    const long minutes = std::lround(s / 60);
    if (minutes < 60) return QStringLiteral("about %1 min left").arg(minutes);
    // 4800 s gives 8 tens, said as 1 h 20 min; 3570 s gives 6 tens, said as 1 h.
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
    // Only the first letter is raised, so "file 2 of 5 · …" reads "File 2 of 5 · …" and a lone
    // time reads "About 10 s left".
    if (!words.isEmpty()) words[0] = words[0].toUpper();
    return words;
}

} // namespace kanvo
