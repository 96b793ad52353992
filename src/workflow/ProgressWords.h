// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Progress of a run said in words, for the status line and the command line:
// "file 2 of 5 · frame 30 of 75 · style 3 of 8 · about 1 min left".

#include <QString>

#include <optional>

namespace kanvo {

// The time left of a run, from the share done and the time it took so far. The estimate of
// the whole run's time is smoothed from one update to the next, so it settles within a few
// frames and does not jump back and forth with the time of single frames; nothing is
// estimated before a small share is done.
class TimeLeft {
public:
    // `fraction` of the run is done after `elapsedSeconds`. A fraction lower than the last
    // (a new run) starts the estimate afresh.
    void update(double fraction, double elapsedSeconds);
    std::optional<double> seconds() const;
    void reset() { *this = TimeLeft(); }

private:
    double fraction_ = 0;
    double elapsed_ = 0;
    std::optional<double> total_; // smoothed estimate of the whole run, in seconds
};

// "about 10 s left", "about 1 min left", "about 1 h 20 min left": rounded to what a person
// reads at a glance (5 s steps under a minute, minutes under an hour, 10 minutes beyond).
QString timeLeftWords(double seconds);

struct ProgressPlace {
    int file = 0, fileCount = 0;   // 1-based; shown when more than one file
    int style = 0, styleCount = 0; // 1-based; shown when more than one style
    int frame = 0, frameCount = 0; // 1-based; frame shown for movies (frameCount 0: unknown)
    std::optional<double> secondsLeft;
};

// The parts that apply, joined by " · "; empty when none does.
QString progressWords(const ProgressPlace& place);

} // namespace kanvo
