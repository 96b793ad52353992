// SPDX-License-Identifier: GPL-3.0-or-later
// gen-mkmodel: writes a random-weight style model for tests.
//   gen-mkmodel [--seed N] [--encrypt PASSPHRASE] [--style NAME] OUT   (OUT ends in .npz or .model)
#include "GenError.h"
#include "ModelWriter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* usage =
        "usage: gen-mkmodel [--seed N] [--encrypt PASSPHRASE] [--style NAME] OUT.npz|OUT.model\n";
    // Defaults: seed 1, style "random", and no pass phrase.
    std::uint64_t seed = 1;
    std::optional<std::string> passphrase;
    std::string style = "random";
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option takes a value only when another argument follows, so a trailing "--seed" falls
        // through to the unexpected-argument error.
        const bool hasValue = i + 1 < argc;
        if (arg == "--seed" && hasValue) {
            char* end = nullptr;
            seed = std::strtoull(argv[++i], &end, 10);
            // Trailing characters after the digits, as in "12x", are rejected.
            if (!end || *end) {
                std::fprintf(stderr, "error: --seed needs a number\n%s", usage);
                return 2;
            }
        } else if (arg == "--encrypt" && hasValue) {
            passphrase = argv[++i];
        } else if (arg == "--style" && hasValue) {
            style = argv[++i];
        } else if (i == argc - 1 && !arg.starts_with("--")) {
            out = arg;
        } else {
            std::fprintf(stderr, "error: unexpected argument '%s'\n%s", arg.c_str(), usage);
            return 2;
        }
    }
    // This also catches a missing OUT, since `out` is then empty.
    if (!out.ends_with(".npz") && !out.ends_with(".model")) {
        std::fprintf(stderr, "error: the output must end in .npz or .model\n%s", usage);
        return 2;
    }
    try {
        kanvo::gen::writeRandomModel(out, seed, style, passphrase);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        // Failures while writing the model exit with status 1, and usage errors with 2.
        return 1;
    }
    return 0;
}
