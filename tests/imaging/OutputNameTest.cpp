// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutputName.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kanvo;

namespace {

struct NameCase {
    const char* input;
    const char* title;
    std::optional<double> megapixels;
    StyleMixOptions options;
    const char* expected;
};

} // namespace

TEST(OutputName, namesCarryTheTuningAndPlainRunsKeepTheirNames) {
    const NameCase cases[] = {
        // Plain runs: the names results always had.
        {"cat.jpg", "candy", 0.4, {}, "Kanvo - cat - candy 0.4MP.jpg"},
        {"clip.mov", "candy", std::nullopt, {}, "Kanvo - clip - candy.mov"},
        {"Kanvo - cat - candy 0.4MP.jpg", "mosaic", 0.4, {}, "Kanvo - cat - candy 0.4MP - mosaic 0.4MP.jpg"},
        {"kanvo.png", "wave", 1.25, {}, "Kanvo - kanvo - wave 1.2MP.png"},
        {"photo.v2.jpeg", "udnie", 2, {}, "Kanvo - photo.v2 - udnie 2.0MP.jpeg"},
        // Tuned runs.
        {"cat.jpg", "candy", 0.4, {60, false}, "Kanvo - cat - candy 60% 0.4MP.jpg"},
        {"cat.jpg", "candy", 0.4, {100, true}, "Kanvo - cat - candy colours 0.4MP.jpg"},
        {"cat.jpg", "candy", 0.4, {60, true}, "Kanvo - cat - candy 60% colours 0.4MP.jpg"},
        {"cat.jpg", "candy", 0.4, {0, false}, "Kanvo - cat - candy 0% 0.4MP.jpg"},
        {"clip.mov", "candy", std::nullopt, {60, true}, "Kanvo - clip - candy 60% colours.mov"},
        {"clip.mp4", "wreck", std::nullopt, {100, true}, "Kanvo - clip - wreck colours.mp4"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(
            outputFileName(QString::fromUtf8(c.input), QString::fromUtf8(c.title), c.megapixels, c.options)
                .toStdString(),
            c.expected);
}
