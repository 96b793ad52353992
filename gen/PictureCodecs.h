// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The picture formats other than PNG come from a module beside the gen executable, loaded
// only when such a picture is read or written (it brings Qt Gui and its libraries).

#include "Tensor.h"

#include <string>

namespace kanvo::gen {

// The module's file name, in the folder of the running executable.
inline constexpr const char* kPictureModule = "gen-pictures.so";

// The module's entry points. Each returns false with a message in `error` (exceptions do
// not cross the module's edge).
using DecodePicture = bool (*)(const std::string& path, const std::string& label, RgbImage& out,
                               std::string& error);
using EncodePicture = bool (*)(const RgbImage& image, const std::string& format, std::string& encoded,
                               std::string& error);

struct PictureCodecs {
    DecodePicture decode = nullptr;
    EncodePicture encode = nullptr;
};

// The module's entry points, loaded at the first call; throws GenError when the module
// cannot be loaded.
const PictureCodecs& pictureCodecs();

} // namespace kanvo::gen
