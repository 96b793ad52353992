// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "NetworkPath.h"

#include <optional>
#include <string>
#include <vector>

namespace kanvo::gen {

// gen [-c PASSPHRASE] --gpu DEVICE --out MODEL --model OUTPUT INPUT
// (the model follows "--out" and the output picture follows "--model").
struct Options {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    std::optional<std::string> passphrase;
    std::string device;
    std::string model;
    std::string output;
    std::string input;
};

inline constexpr const char* kUsage =
    "usage: gen [-c PASSPHRASE] --gpu gpu0 --out MODEL --model OUTPUT INPUT";

// The environment variable through which a launching program hands over the pass phrase,
// so that it never appears on the command line, where every local user could read it.
inline constexpr const char* kPassphraseVariable = "KANVO_GEN_PASSPHRASE";

// Parses the arguments after the program name. The input is always the last argument,
// even when it begins with "-". Returns the options, or sets `error` and returns nothing.
std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string& error);

// Whether the model path names an .npz archive, the only kind of model that takes a pass
// phrase: its file name ends in ".npz" in any case. Only the name counts, not the file.
bool isNpzModel(const std::string& path);

// Takes the pass phrase from kPassphraseVariable when "-c" gave none and the model is an
// .npz archive (the only kind that takes one). The variable is removed from the
// environment either way.
void takePassphraseFromEnvironment(Options& options);

// The network's path as the environment asks for it, for measuring and testing:
// KANVO_GEN_ISA ("avx512", "avx2" or "plain"; else the best the processor has),
// KANVO_GEN_FP32 (the exact path: every product in float), KANVO_GEN_NO_TILES (bfloat16
// without the AMX tiles), KANVO_GEN_PROFILE (each layer's time and kernel) and
// KANVO_GEN_MEMORY (the memory budget: bytes with an optional K, M or G; throws GenError
// when it is not such a count).
NetworkPath networkPathFromEnvironment();

// Whether the environment variable `name` is set to something other than "" or "0": the
// form of gen's switches (KANVO_GEN_PROFILE, KANVO_GEN_FP32, KANVO_GEN_PNG_STORED).
bool environmentSwitch(const char* name);

} // namespace kanvo::gen
