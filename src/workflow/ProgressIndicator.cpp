// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgressIndicator.h"

#include <algorithm>
#include <cmath>

namespace kanvo {

ProgressIndicator::ProgressIndicator(QWidget* parent) : QProgressBar(parent) {
    // A range of kSteps rather than the caller's maximum lets the bar move by fractions of a unit.
    setRange(0, kSteps);
    setTextVisible(false);
    refresh();
}

void ProgressIndicator::setDoubleValue(double v) {
    // NaN and infinities count as 0, so the bar empties rather than showing a value it cannot
    // draw.
    value_ = std::isfinite(v) ? v : 0;
    refresh();
}

void ProgressIndicator::setMaxValue(double m) {
    max_ = std::isfinite(m) ? m : 0;
    refresh();
}

void ProgressIndicator::startAnimation() {
    animating_ = true;
}
void ProgressIndicator::stopAnimation() {
    animating_ = false;
}

void ProgressIndicator::refresh() {
    // A maximum of 0 or less leaves the bar empty; a value of 0.25 of 1 sets 2500 of the 10000
    // steps.
    const double share = max_ > 0 ? std::clamp(value_ / max_, 0.0, 1.0) : 0.0;
    setValue(static_cast<int>(std::lround(share * kSteps)));
}

} // namespace kanvo
