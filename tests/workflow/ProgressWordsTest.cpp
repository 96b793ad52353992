// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgressWords.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kanvo;

TEST(ProgressWords, SaysOnlyThePartsThatApply) {
    const struct {
        ProgressPlace place;
        const char* words;
    } cases[] = {
        {{0, 0, 3, 8, 30, 75, 65.0}, "Frame 30 of 75 \u00b7 style 3 of 8 \u00b7 about 1 min left"},
        {{0, 0, 3, 8, 0, 0, 9.0}, "Style 3 of 8 \u00b7 about 10 s left"},
        {{2, 5, 1, 1, 0, 0, {}}, "File 2 of 5"},
        {{2, 3, 1, 1, 12, 0, 2.0}, "File 2 of 3 \u00b7 frame 12 \u00b7 about 5 s left"},
        {{1, 1, 1, 1, 0, 0, {}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progressWords(c.place).toStdString(), c.words);
}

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

// Frames of uneven cost (every fourth one slow) at a steady average: the estimate settles
// near the truth and does not swing with each frame.
TEST(ProgressWords, TimeLeftSettlesAndDoesNotSwing) {
    TimeLeft left;
    left.update(0.005, 0.5);
    EXPECT_FALSE(left.seconds()) << "nothing said before a small share is done";
    const int frames = 200;
    double elapsed = 0;
    double lastLeft = -1, largestRise = 0;
    for (int f = 1; f <= frames; ++f) {
        elapsed += (f % 4 == 0) ? 2.5 : 0.5; // one second a frame on average
        left.update(double(f) / frames, elapsed);
        if (!left.seconds()) continue;
        const double truth = frames - f; // seconds
        if (f >= 20) {
            EXPECT_NEAR(*left.seconds(), truth, 0.15 * frames) << f;
        }
        if (lastLeft >= 0) largestRise = std::max(largestRise, *left.seconds() - lastLeft);
        lastLeft = *left.seconds();
    }
    EXPECT_LT(largestRise, 3.0) << "the time left never jumps back up by more than a few seconds";
    // A new run starts afresh.
    left.update(0.0, 0.0);
    EXPECT_FALSE(left.seconds());
}
