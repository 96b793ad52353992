// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutputName.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kanvo;

namespace {

// One expected name per row; steady and sizing default to a plain run, so most rows can leave them
// out.
struct NameCase {
    const char* input;
    const char* title;
    std::optional<double> megapixels;
    StyleMixOptions options;
    const char* expected;
    bool steady = false;
    PictureSizing sizing = {};
};

} // namespace

TEST(OutputName, namesCarryTheTuningAndPlainRunsKeepTheirNames) {
    // The rows show the rules. The stem drops only the last extension, so photo.v2 stays. The size
    // keeps every decimal it needs but at least one: 12 gives 12.0MP, and 0.4000000059604645 gives
    // 0.4MP. Tags follow the title in this order: strength percent, colours, steady, strokes
    // percent, then original or the size. A strength or stroke scale of 100 adds no tag, and no
    // megapixels means no size tag. A name that already begins with Kanvo keeps its whole stem,
    // tags included.
    const NameCase cases[] = {
        // Plain runs: the names results always had.
        {"cat.jpg", "candy", 0.4, {}, "Kanvo - cat - candy 0.4MP.jpg"},
        {"clip.mov", "candy", std::nullopt, {}, "Kanvo - clip - candy.mov"},
        {"Kanvo - cat - candy 0.4MP.jpg", "mosaic", 0.4, {}, "Kanvo - cat - candy 0.4MP - mosaic 0.4MP.jpg"},
        {"kanvo.png", "wave", 1.25, {}, "Kanvo - kanvo - wave 1.25MP.png"},
        // The limit with every decimal it has: 0.36 and 0.44 never share "0.4MP".
        {"cat.jpg", "candy", 0.36, {}, "Kanvo - cat - candy 0.36MP.jpg"},
        {"cat.jpg", "candy", 0.44, {}, "Kanvo - cat - candy 0.44MP.jpg"},
        {"cat.jpg", "candy", 0.4000000059604645, {}, "Kanvo - cat - candy 0.4MP.jpg"},
        {"cat.jpg", "candy", 0.001, {}, "Kanvo - cat - candy 0.001MP.jpg"},
        {"cat.jpg", "candy", 12, {}, "Kanvo - cat - candy 12.0MP.jpg"},
        {"photo.v2.jpeg", "udnie", 2, {}, "Kanvo - photo.v2 - udnie 2.0MP.jpeg"},
        // Tuned runs.
        {"cat.jpg", "candy", 0.4, {60, false}, "Kanvo - cat - candy 60% 0.4MP.jpg"},
        {"cat.jpg", "candy", 0.4, {100, true}, "Kanvo - cat - candy colours 0.4MP.jpg"},
        {"cat.jpg", "candy", 0.4, {60, true}, "Kanvo - cat - candy 60% colours 0.4MP.jpg"},
        {"cat.jpg", "candy", 0.4, {0, false}, "Kanvo - cat - candy 0% 0.4MP.jpg"},
        {"clip.mov", "candy", std::nullopt, {60, true}, "Kanvo - clip - candy 60% colours.mov"},
        {"clip.mp4", "wreck", std::nullopt, {100, true}, "Kanvo - clip - wreck colours.mp4"},
        // Steadied movies.
        {"clip.mov", "candy", std::nullopt, {}, "Kanvo - clip - candy steady.mov", true},
        {"clip.mov", "candy", std::nullopt, {60, true}, "Kanvo - clip - candy 60% colours steady.mov", true},
        // Pictures kept at their size, and larger or smaller strokes.
        {"cat.jpg", "candy", 0.4, {}, "Kanvo - cat - candy original.jpg", false, {true, 100}},
        {"cat.jpg", "candy", 0.4, {}, "Kanvo - cat - candy strokes 200% 0.4MP.jpg", false, {false, 200}},
        {"cat.jpg", "candy", 2, {}, "Kanvo - cat - candy strokes 50% 2.0MP.jpg", false, {false, 50}},
        {"cat.png",
         "candy",
         0.4,
         {60, true},
         "Kanvo - cat - candy 60% colours strokes 400% original.png",
         false,
         {true, 400}},
        {"Kanvo - cat - candy original.jpg",
         "wave",
         0.4,
         {},
         "Kanvo - cat - candy original - wave strokes 150% original.jpg",
         false,
         {true, 150}},
    };
    // Compared as std::string, so a mismatch prints both names in full.
    for (const NameCase& c : cases)
        EXPECT_EQ(outputFileName(QString::fromUtf8(c.input), QString::fromUtf8(c.title), c.megapixels,
                                 c.options, c.steady, c.sizing)
                      .toStdString(),
                  c.expected);
}
