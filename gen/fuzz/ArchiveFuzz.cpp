// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: model archives (zip directory, members, encryption flags) and the
// .npy arrays inside them. Any input must give a model or a GenError, nothing else.
#include "GenError.h"
#include "ModelArchive.h"
#include "Npy.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        kanvo::gen::parseNpy(bytes, "fuzz");
    } catch (const kanvo::gen::GenError&) {
    }
    try {
        kanvo::gen::StyleModel::fromMemory(bytes, std::string("pass"));
    } catch (const kanvo::gen::GenError&) {
    }
    return 0;
}
