// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Progress of a run said in words, for the status line:
// "File 2 of 5 · frame 30 of 75 · style 3 of 8 · about 1 min left".

#include <QString>

#include <deque>
#include <optional>
#include <utility>

namespace kanvo {

// The time left of a run, from the measured time of its pieces of work (a movie's frames,
// the styles of a still). The speed is that of the latest pieces (up to kWindow of them),
// so it settles within a few pieces and follows a run that slows down; an estimate that
// stays close to the one already given keeps counting that one down, so the time left does
// not jump back and forth with the cost of single pieces. Pure: it reads no clock.
class TimeLeft {
public:
    // A piece of work ended: `done` (0..1) of the run is done `elapsed` seconds after the run
    // started. A share lower than the last one starts the estimate afresh.
    void update(double done, double elapsed);
    // The seconds left at `now` (seconds since the run started); none until a piece has been
    // measured.
    std::optional<double> secondsLeft(double now) const;

    static constexpr int kWindow = 16;

private:
    double done_ = 0;
    double at_ = 0;
    std::deque<std::pair<double, double>> latest_; // (share, seconds) of the latest pieces
    std::optional<double> left_;                   // the time left given out at `leftAt_`
    double leftAt_ = 0;
};

// "about 10 s left", "about 1 min left", "about 1 h 20 min left": rounded to what a person
// reads at a glance (5 s steps under a minute, minutes under an hour, 10 minutes beyond).
QString timeLeftWords(double seconds);

// Where a run is. Counts are 1-based; a part is said only when it applies.
struct ProgressPlace {
    int file = 0, fileCount = 0;   // said when there is more than one file
    int frame = 0, frameCount = 0; // said for movies (frameCount 0: not known)
    int style = 0, styleCount = 0; // said when there is more than one style
    std::optional<double> secondsLeft;
};

// The parts that apply, joined by " · ", the first capitalised; empty when none does.
QString progressWords(const ProgressPlace& place);

} // namespace kanvo
