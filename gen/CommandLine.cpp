// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"

#include "GenError.h"
#include "MemoryBudget.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kanvo::gen {

// Turns gen's arguments and environment into its settings. parseArguments fills Options from the
// argument list, with "--out" giving the model and "--model" the output picture. isNpzModel judges
// a model path by its extension alone. takePassphraseFromEnvironment then fills the pass phrase
// only when "-c" gave none, so it must run after parsing. networkPathFromEnvironment reads the
// KANVO_GEN variables into a NetworkPath, using environmentSwitch for the on/off ones.
std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string& error) {
    Options options;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        options.action = Options::Action::Help;
        return options;
    }
    if (args.size() == 1 && args[0] == "--version") {
        options.action = Options::Action::Version;
        return options;
    }
    if (args.empty()) {
        error = "missing arguments";
        return std::nullopt;
    }
    // Everything before the last argument is options with their values.
    const std::size_t last = args.size() - 1;
    // "--gpu" names the device; the network runs on the processor's cores whatever it says.
    bool haveDevice = false, haveModel = false, haveOutput = false;
    // Options come in pairs before the last argument: the loop takes a value with ++i, so a value
    // is never read as an option.
    for (std::size_t i = 0; i < last; ++i) {
        const std::string& opt = args[i];
        // Exactly one kind of slot is set for each option: "-c" finds a repeat through has_value,
        // the others through their `seen` flag.
        std::optional<std::string>* optionalSlot = nullptr;
        std::string* slot = nullptr;
        bool* seen = nullptr;
        if (opt == "-c") {
            optionalSlot = &options.passphrase;
        } else if (opt == "--gpu") {
            slot = &options.device;
            seen = &haveDevice;
        } else if (opt == "--out") {
            slot = &options.model;
            seen = &haveModel;
        } else if (opt == "--model") {
            slot = &options.output;
            seen = &haveOutput;
        } else {
            error = "unknown option '" + opt + "'";
            return std::nullopt;
        }
        // The value must lie before the last index. For {"--out", "in.png"}, i + 1 = 1 equals last
        // = 1, so the input picture is never taken as the value.
        if (i + 1 >= last) {
            error = "option " + opt + " needs a value (and the input picture comes last)";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (optionalSlot) {
            if (optionalSlot->has_value()) {
                error = "option " + opt + " given twice";
                return std::nullopt;
            }
            *optionalSlot = value;
        } else {
            if (*seen) {
                error = "option " + opt + " given twice";
                return std::nullopt;
            }
            *seen = true;
            *slot = value;
        }
    }
    options.input = args[last];
    // "--gpu" is never required, and device stays empty without it. A missing model is reported
    // before a missing output.
    if (!haveModel)
        error = "missing --out MODEL";
    else if (!haveOutput)
        error = "missing --model OUTPUT";
    else if (options.model.empty() || options.output.empty() || options.input.empty())
        error = "empty path";
    if (!error.empty()) return std::nullopt;
    return options;
}

bool isNpzModel(const std::string& path) {
    // The extension: what follows the last dot of the last path component.
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory, so "a.d/model" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "npz";
}

void takePassphraseFromEnvironment(Options& options) {
    const char* value = std::getenv(kPassphraseVariable);
    // The value is copied before unsetenv, which may invalidate the pointer. The variable is
    // removed even when "-c" gave a phrase or the model is not .npz.
    std::string phrase = value ? value : "";
    unsetenv(kPassphraseVariable);
    if (!value || options.passphrase) return;
    if (isNpzModel(options.model)) options.passphrase = std::move(phrase);
}

NetworkPath networkPathFromEnvironment() {
    NetworkPath path;
    const char* isa = std::getenv("KANVO_GEN_ISA");
    const std::string forced = isa ? isa : "";
    // Any other value, including unset, empty or misspelt, means Isa::Auto.
    path.isa = forced == "plain"    ? Isa::Plain
               : forced == "avx2"   ? Isa::Avx2
               : forced == "avx512" ? Isa::Avx512
                                    : Isa::Auto;
    if (environmentSwitch("KANVO_GEN_FP32")) path.precision = Precision::Fp32;
    path.tiles = !environmentSwitch("KANVO_GEN_NO_TILES");
    path.profile = environmentSwitch("KANVO_GEN_PROFILE");
    // An empty KANVO_GEN_MEMORY counts as unset and keeps the default budget.
    if (const char* budget = std::getenv("KANVO_GEN_MEMORY"); budget && *budget) {
        const auto bytes = parseByteCount(budget);
        if (!bytes)
            throw GenError("KANVO_GEN_MEMORY must be a number of bytes above 0 with an optional K, M or G, "
                           "such as 512M");
        path.memoryBudget = *bytes;
    }
    return path;
}

bool environmentSwitch(const char* name) {
    const char* v = std::getenv(name);
    // Only the exact string "0" is off: "00" or "false" turn the switch on.
    return v && *v && std::strcmp(v, "0") != 0;
}

} // namespace kanvo::gen
