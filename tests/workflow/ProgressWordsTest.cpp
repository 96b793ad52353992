// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgressWords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

using namespace kanvo;

// The cases expect each part only when it says something: a zero or one-of-one file or style is
// left out, a frame without a total reads "frame 12", the first part is capitalised, parts are
// joined by a middle dot, and a place with nothing to say gives an empty string.
TEST(ProgressWords, SaysOnlyThePartsThatApply) {
    const struct {
        ProgressPlace place;
        const char* words;
    } cases[] = {
        {{0, 0, 30, 75, 3, 8, 65.0}, "Frame 30 of 75 \u00b7 style 3 of 8 \u00b7 about 1 min left"},
        {{0, 0, 0, 0, 3, 8, 9.0}, "Style 3 of 8 \u00b7 about 10 s left"},
        {{2, 5, 0, 0, 1, 1, {}}, "File 2 of 5"},
        {{2, 3, 12, 0, 1, 1, 2.0}, "File 2 of 3 \u00b7 frame 12 \u00b7 about 5 s left"},
        {{1, 1, 0, 0, 1, 1, {}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progressWords(c.place).toStdString(), c.words);
}

// Under a minute the seconds go to the nearest 5, never below 5 (0 → 5, 12 → 10, 13 → 15, 57 →
// 55); from 58 s the nearest minute is said (89 → 1 min, 91 → 2 min, 3569 → 59 min); from an hour,
// hours and any leftover minutes (4800 → 1 h 20 min, 7190 → 2 h).
TEST(ProgressWords, TimeLeftIsRoundedForReadingAtAGlance) {
    const struct {
        double seconds;
        const char* words;
    } cases[] = {{0, "about 5 s left"},           {12, "about 10 s left"},     {13, "about 15 s left"},
                 {57, "about 55 s left"},         {58, "about 1 min left"},    {89, "about 1 min left"},
                 {91, "about 2 min left"},        {3569, "about 59 min left"}, {3600, "about 1 h left"},
                 {4800, "about 1 h 20 min left"}, {7190, "about 2 h left"}};
    for (const auto& c : cases)
        EXPECT_EQ(timeLeftWords(c.seconds).toStdString(), c.words) << c.seconds;
}

// The estimate after pieces ending at (share done, seconds since the start), asked at `now`.
TEST(TimeLeft, EstimatesFromTheMeasuredPieces) {
    // Worked numbers: 0.1 in 2 s leaves 0.9 × 20 = 18 s; the slow start gives 28 = 0.8 × 7 / 0.2,
    // the whole run's pace; the wobble keeps the first estimate counted down, 18 − 2.4 = 15.6;
    // after a lower share, 0.1 in 1 s leaves 9 s.
    const struct {
        const char* what;
        std::vector<std::pair<double, double>> pieces;
        double now;
        std::optional<double> left;
    } cases[] = {
        {"nothing measured yet", {}, 5, std::nullopt},
        {"the start is no piece", {{0, 0}}, 5, std::nullopt},
        {"one piece of a tenth in 2 s", {{0.1, 2}}, 2, 18},
        {"counts down between pieces", {{0.1, 2}}, 5, 15},
        {"never below zero", {{0.1, 2}}, 100, 0},
        {"a slow first piece is outweighed by the next", {{0.1, 5}, {0.2, 7}}, 7, 28},
        {"a small wobble keeps the running estimate", {{0.1, 2}, {0.2, 4.4}}, 4.4, 15.6},
        {"a lower share starts a new run", {{0.5, 10}, {0.1, 1}}, 1, 9},
        {"all done", {{0.5, 5}, {1.0, 10}}, 10, 0},
        {"a share beyond the run counts as all of it", {{0.5, 5}, {1.5, 10}}, 10, 0},
    };
    for (const auto& c : cases) {
        // A fresh estimator for each case, so no case sees another's pieces.
        TimeLeft left;
        for (const auto& [done, at] : c.pieces)
            left.update(done, at);
        const auto got = left.secondsLeft(c.now);
        // Stops the case before *got is read when either side is empty.
        ASSERT_EQ(got.has_value(), c.left.has_value()) << c.what;
        if (got) {
            EXPECT_NEAR(*got, *c.left, 1e-9) << c.what;
        }
    }
}

// Frames of uneven cost (every fourth one five times slower) at a steady average: once a
// few frames are measured, the estimate is near the truth and never jumps back up.
TEST(TimeLeft, SettlesQuicklyAndDoesNotSwing) {
    TimeLeft left;
    const int frames = 200;
    double elapsed = 0, lastLeft = -1, largestRise = 0;
    for (int f = 1; f <= frames; ++f) {
        // Three frames of 0.5 s and one of 2.5 s average 1 s, so after f frames the true time left
        // is frames − f seconds.
        elapsed += (f % 4 == 0) ? 2.5 : 0.5; // one second a frame on average
        left.update(double(f) / frames, elapsed);
        ASSERT_TRUE(left.secondsLeft(elapsed));
        const double shown = *left.secondsLeft(elapsed);
        // From frame 8 on, the estimate must lie within 4 s or a fifth of the truth, whichever is
        // larger: at f = 150 that is ±10 s.
        if (f >= 8) {
            EXPECT_NEAR(shown, frames - f, std::max(4.0, 0.2 * (frames - f))) << "frame " << f;
        }
        // Only rises after frame 8 are counted, by which point lastLeft holds the previous frame's
        // estimate.
        if (f > 8) largestRise = std::max(largestRise, shown - lastLeft);
        lastLeft = shown;
    }
    EXPECT_LT(largestRise, 1.0) << "the time left never jumps back up";

    // A run that slows down for good is followed within a few pieces.
    TimeLeft halfway;
    elapsed = 0;
    for (int f = 1; f <= 60; ++f) {
        // Shares are f/100, so the run is 100 frames: 50 of 1 s, then 10 of 2 s; at frame 60 the
        // estimate must have followed the new pace.
        elapsed += f <= 50 ? 1.0 : 2.0;
        halfway.update(f / 100.0, elapsed);
    }
    EXPECT_NEAR(*halfway.secondsLeft(elapsed), 80, 20) << "40 frames of 2 s are left";
}
