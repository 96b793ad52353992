// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"
#include "MemoryBudget.h"

#include <gtest/gtest.h>

using namespace kanvo::gen;

TEST(CommandLine, ModelFollowsOutAndOutputFollowsModel) {
    std::string error;
    // --out takes the model path and --model the output picture, as the expectations below show.
    // The one argument left after the options is the input.
    const auto o = parseArguments(
        {"-c", "MoonlightOverQuietHarbor", "--gpu", "gpu0", "--out", "m.npz", "--model", "o.jpg", "in.jpg"},
        error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->passphrase, "MoonlightOverQuietHarbor");
    EXPECT_EQ(o->model, "m.npz");
    EXPECT_EQ(o->output, "o.jpg");
    EXPECT_EQ(o->input, "in.jpg");

    const auto p =
        parseArguments({"--gpu", "gpu0", "--out", "m.model", "--model", "o.png", "-in.png"}, error);
    ASSERT_TRUE(p) << error;
    // Without -c the passphrase is an empty optional, not an empty string.
    EXPECT_FALSE(p->passphrase);
    EXPECT_EQ(p->input, "-in.png") << "the last argument is the input even when it looks like an option";

    // A lone --help or --version parses into an action without any of the options a run needs, so
    // the result is dereferenced unchecked.
    EXPECT_EQ(parseArguments({"--help"}, error)->action, Options::Action::Help);
    EXPECT_EQ(parseArguments({"--version"}, error)->action, Options::Action::Version);
}

TEST(CommandLine, RefusesMalformedArguments) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "missing"},
        {{"--gpu", "gpu0", "--out", "m.npz", "--model", "o.jpg"}, "needs a value"}, // no input
        {{"--gpu", "gpu0", "--out", "m.npz", "in.jpg"}, "missing --model"},
        {{"--gpu", "gpu0", "--model", "o.jpg", "in.jpg"}, "missing --out"},
        {{"--gpu", "gpu0", "--out", "m.npz", "--model", "o.jpg", "--fast", "in.jpg"},
         "unknown option '--fast'"},
        {{"--out", "a.npz", "--out", "b.npz", "--model", "o.jpg", "in.jpg"}, "given twice"},
        {{"-c", "x", "-c", "y", "--out", "a.npz", "--model", "o.jpg", "in.jpg"}, "given twice"},
        {{"--out", "", "--model", "o.jpg", "in.jpg"}, "empty"},
        {{"--help", "in.jpg"}, "unknown option '--help'"},
    };
    // Each list must fail and name its problem. Messages are matched as substrings, so the wording
    // around them may change. The last case shows --help is recognised only on its own.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseArguments(c.args, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(CommandLine, NpzModelsAreKnownByTheirFileNameOnly) {
    const struct {
        const char* path;
        bool npz;
    } cases[] = {
        {"m.npz", true},   {"dir/m.NPZ", true}, {"a.tar.Npz", true}, {"dir/.npz", true},
        {"x.npz", true},   {"npz", false},      {"m.model", false},  {"m.npz.bak", false},
        {"m.npzz", false}, {"x.npz/", false},   {"x.npz/m", false},  {"dir.npz/npz", false},
        {"", false},
    };
    // Only the last path component counts, and its extension is matched without regard to case. A
    // bare ".npz" file counts, while a trailing slash, a longer extension or a folder named *.npz
    // does not.
    for (const auto& c : cases)
        EXPECT_EQ(isNpzModel(c.path), c.npz) << '"' << c.path << '"';
}

// Suffixes K, M and G in either case multiply by powers of 1024, e.g. "256M" is 256 << 20. Zero,
// negative, fractional, spaced, unit-only, unknown-unit and past-int64 texts give nullopt.
// "2000000G" fits in 64 bits yet is refused too, so the accepted range has an upper limit below
// it.
TEST(CommandLine, MemoryBudgetIsBytesWithAnOptionalUnit) {
    const struct {
        const char* text;
        std::optional<std::int64_t> bytes;
    } cases[] = {
        {"1048576", 1048576},
        {"256M", std::int64_t{256} << 20},
        {"1g", std::int64_t{1} << 30},
        {"12K", 12 * 1024},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0M", std::nullopt},
        {"-5", std::nullopt},
        {"1.5G", std::nullopt},
        {"2T", std::nullopt},
        {"M", std::nullopt},
        {"256 M", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"2000000G", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseByteCount(c.text), c.bytes) << c.text;
}
