// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProgressBar>

namespace kanvo {

// A progress bar with a floating-point value and maximum: the bar moves by fractions of
// a unit (a movie frame's share of a tool run).
class ProgressIndicator : public QProgressBar {
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);

    double doubleValue() const { return value_; }
    double maxValue() const { return max_; }
    void setDoubleValue(double v);
    void setMaxValue(double m);
    void incrementBy(double delta) { setDoubleValue(value_ + delta); }

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }

private:
    void refresh();

    static constexpr int kSteps = 10000;
    double value_ = 0;
    double max_ = 100;
    bool animating_ = false;
};

} // namespace kanvo
