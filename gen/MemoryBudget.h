// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How much memory a pass may use, and what the whole-picture pass needs.

#include <cstdint>
#include <optional>
#include <string>

namespace kanvo::gen {

// Pictures above this many pixels (after padding) always take the banded pass: the
// whole-picture pass is measured and tested up to here.
inline constexpr std::int64_t kMaxWholePassPixels = 40'000'000;

// The largest budget taken by default: the whole-picture pass of about 7 megapixels.
inline constexpr std::int64_t kDefaultBudgetCap = std::int64_t{1536} << 20;

// A size for people: "3.2 GB", "640 MB" (at least "1 MB").
std::string sizeText(std::int64_t bytes);

// Parses a byte count: digits with an optional K, M or G (powers of 1024, either case).
// Nothing for anything else, zero, or a count beyond 2^50.
std::optional<std::int64_t> parseByteCount(const std::string& text);

// The default budget: half of the memory the system says is available, at most
// kDefaultBudgetCap (and at least 256 MB when the system does not say).
std::int64_t defaultMemoryBudget();

// The program's own memory besides a pass's tensors and pictures.
inline constexpr std::int64_t kProgramBytes = std::int64_t{32} << 20;

// About what the whole-picture pass holds at its peak for a picture of `pixels` pixels
// (padded to multiples of 4), measured: the tensors of the largest layers, the picture in
// and out, and the program itself.
std::int64_t wholePassBytes(std::int64_t pixels);

} // namespace kanvo::gen
