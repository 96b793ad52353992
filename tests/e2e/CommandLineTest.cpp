// SPDX-License-Identifier: GPL-3.0-or-later
// The command line's options become the run's settings over the stored ones.

#include "CommandLine.h"

#include <gtest/gtest.h>

using namespace kanvo;

// Each case appends its options to a stylize run of one movie and checks that settingsForRun keeps
// every stored value the options leave alone and replaces the ones they name.
TEST(CommandLineSettings, OptionsGoOverTheStoredSettings) {
    // The stored settings stand for an earlier session's saved ones; their 2.0 megapixels,
    // strength 80 without kept colours and quality 23 are what a case without options must get
    // back.
    StylizeSettings stored;
    stored.maxMegapixels = 2.0;
    stored.styleMix = {80, false};
    stored.movieQuality = 23;
    // The defaults let short cases omit the last fields: quality 23 equals the stored value, exact
    // is off and sizing is value-initialised, so only the cases that touch those options spell
    // them out.
    const struct {
        QStringList args;
        double megapixels;
        bool steady;
        StyleMixOptions mix;
        int quality = 23;
        bool exact = false;
        PictureSizing sizing = {};
    } cases[] = {
        {{}, 2.0, false, {80, false}},
        {{"--steady"}, 2.0, true, {80, false}},
        {{"--strength", "60", "--keep-colours"}, 2.0, false, {60, true}},
        {{"--strength=0", "--max-megapixels", "0.5"}, 0.5, false, {0, false}},
        {{"--strength", "100"}, 2.0, false, {100, false}},
        {{"--quality", "high"}, 2.0, false, {80, false}, 18},
        {{"--quality=standard"}, 2.0, false, {80, false}, -1},
        {{"--quality", "0", "--steady"}, 2.0, true, {80, false}, 0},
        {{"--exact"}, 2.0, false, {80, false}, 23, true},
        {{"--original-size"}, 2.0, false, {80, false}, 23, false, {true, 100}},
        {{"--stroke-scale", "200"}, 2.0, false, {80, false}, 23, false, {false, 200}},
        {{"--stroke-scale=50", "--original-size"}, 2.0, false, {80, false}, 23, false, {true, 50}},
        {{"--stroke-scale", "400"}, 2.0, false, {80, false}, 23, false, {false, 400}},
    };
    for (const auto& c : cases) {
        // Every case is prefixed with "--stylize clip.mp4", so the options are always parsed in
        // stylize mode with one file.
        const ParseResult parsed = parseCommandLine(QStringList{"--stylize", "clip.mp4"} + c.args);
        // Printing the joined arguments and the parser's error names the failing case, since one
        // loop covers all thirteen.
        ASSERT_TRUE(parsed.options) << c.args.join(' ').toStdString() << ": " << parsed.error.toStdString();
        EXPECT_EQ(parsed.options->mode, CommandLineOptions::Mode::stylize);
        const StylizeSettings s = settingsForRun(*parsed.options, stored);
        EXPECT_EQ(s.maxMegapixels, c.megapixels) << c.args.join(' ').toStdString();
        EXPECT_EQ(s.steadyMovies, c.steady) << c.args.join(' ').toStdString();
        EXPECT_EQ(s.styleMix, c.mix) << c.args.join(' ').toStdString();
        EXPECT_EQ(s.movieQuality, c.quality) << c.args.join(' ').toStdString();
        EXPECT_EQ(s.tool.exact, c.exact) << c.args.join(' ').toStdString();
        EXPECT_EQ(s.sizing, c.sizing) << c.args.join(' ').toStdString();
    }
    // A limit given for the run is the run's size, over a stored original size.
    StylizeSettings original = stored;
    // A stored original size with stroke scale 150 is the case a run limit must override: the
    // expected sizing turns original off but keeps the stored 150.
    original.sizing = {true, 150};
    const ParseResult limited = parseCommandLine({"--stylize", "a.jpg", "--max-megapixels", "1"});
    ASSERT_TRUE(limited.options);
    const StylizeSettings s = settingsForRun(*limited.options, original);
    EXPECT_EQ(s.sizing, (PictureSizing{false, 150}));
    // One megapixel as the run's limit traces to a pixel budget of 1 × 1,000,000 = 1000000 pixels.
    EXPECT_EQ(s.pixelBudget(), 1000000);
}

// Each rejected command line must yield no options and a non-empty error; the list covers values
// out of range or not whole, an option with no value, options that conflict, and options given
// without a mode that uses them.
TEST(CommandLineSettings, StrengthIsAWholePercentAndTheContactSheetTakesOnlyAFolder) {
    const QStringList bad[] = {
        {"--stylize", "a.jpg", "--strength", "101"},
        {"--stylize", "a.jpg", "--strength", "-1"},
        {"--stylize", "a.jpg", "--strength", "50.5"},
        {"--stylize", "a.jpg", "--strength", "lots"},
        {"--stylize", "a.jpg", "--quality", "52"},
        {"--stylize", "a.jpg", "--quality", "best"},
        {"--stylize", "a.jpg", "--stroke-scale", "49"},
        {"--stylize", "a.jpg", "--stroke-scale", "401"},
        {"--stylize", "a.jpg", "--stroke-scale", "1.5"},
        {"--stylize", "a.jpg", "--stroke-scale"},
        {"--stylize", "a.jpg", "--original-size", "--max-megapixels", "2"},
        {"--original-size"},
        {"--contact-sheet", "a.jpg", "--stroke-scale", "200"},
        {"--quality", "high"},
        {"--keep-colours"},
        {"--contact-sheet"},
        {"--contact-sheet", "a.jpg", "--strength", "50"},
        {"--contact-sheet", "a.jpg", "--stylize"},
        // Modes that take no files refuse them rather than ignore them.
        {"--list-styles", "extra"},
        {"--help", "extra"},
        {"--version", "extra"},
    };
    for (const auto& args : bad) {
        const ParseResult parsed = parseCommandLine(args);
        EXPECT_FALSE(parsed.options) << args.join(' ').toStdString();
        EXPECT_FALSE(parsed.error.isEmpty()) << args.join(' ').toStdString();
    }
    // The exact wording is pinned for two range errors, each quoting the option, its allowed range
    // and the rejected value.
    EXPECT_EQ(parseCommandLine({"--stylize", "a.jpg", "--strength", "101"}).error,
              "--strength needs a whole number from 0 to 100, not '101'");
    EXPECT_EQ(parseCommandLine({"--stylize", "a.jpg", "--stroke-scale", "20"}).error,
              "--stroke-scale needs a whole number from 50 to 400, not '20'");
    // A contact sheet accepts several files of mixed kinds plus an output folder and keeps the
    // files in the order given.
    const ParseResult sheet = parseCommandLine({"--contact-sheet", "a.jpg", "b.mov", "--output-dir", "out"});
    ASSERT_TRUE(sheet.options);
    EXPECT_EQ(sheet.options->mode, CommandLineOptions::Mode::contactSheet);
    EXPECT_EQ(sheet.options->files, (QStringList{"a.jpg", "b.mov"}));
    EXPECT_EQ(sheet.options->outputDir, "out");
    // Bare files open the window; several make its queue.
    const ParseResult window = parseCommandLine({"a.jpg", "notes.txt", "b.mov"});
    ASSERT_TRUE(window.options);
    EXPECT_EQ(window.options->mode, CommandLineOptions::Mode::window);
    EXPECT_EQ(window.options->files, (QStringList{"a.jpg", "notes.txt", "b.mov"}));
}

TEST(CommandLineHelp, ListsEveryExitStatusAndSuggestsNearStyleNames) {
    // Each status is checked as a substring of the usage text, so the number must be followed by
    // the given word.
    for (const char* status : {"0 when", "1 when", "2 for", "130 when"})
        EXPECT_TRUE(usageText().contains(QLatin1String(status))) << status;
    // nearestStyleName must match regardless of case, forgive a swapped pair of letters ("udine"),
    // a missing underscore ("lamuse") or a missing last letter ("wav"), and return an empty string
    // when no title is close.
    const QStringList titles{"la_muse", "udnie", "wave", "wreck"};
    const struct {
        const char* typed;
        const char* meant;
    } cases[] = {{"Udnie", "udnie"}, {"UDNIE", "udnie"}, {"udine", "udnie"}, {"lamuse", "la_muse"},
                 {"wav", "wave"},    {"cubism", ""},     {"x", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(nearestStyleName(QString::fromLatin1(c.typed), titles), QString::fromLatin1(c.meant))
            << c.typed;
}
