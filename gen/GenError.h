// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <stdexcept>
#include <string>

namespace kanvo::gen {

// Any failure of the style tool that ends the run with one "error: " line.
class GenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kanvo::gen
