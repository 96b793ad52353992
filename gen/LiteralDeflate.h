// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kanvo::gen {

// Raw deflate of `n` bytes as literals only, in one block with a Huffman code of its own,
// appended to `out`. A final block ends the stream; any other is followed by an empty stored
// block, so that what follows starts on a byte boundary (as zlib's sync flush leaves it).
//
// On up-filtered stylized pictures this compresses as well as zlib's run-length strategy
// (within 0.1 %: their runs are rare) at several times its speed.
void deflateLiterals(const std::uint8_t* in, std::size_t n, bool final, std::vector<std::uint8_t>& out);

// The lengths of a Huffman code for the symbols of `freq` (0 for the unused ones), none
// longer than `maxLength`. With fewer than two symbols in use, the used one (else symbol 0)
// and one other get a length of 1 each (a complete code). Exposed for tests.
std::vector<std::uint8_t> huffmanLengths(const std::vector<std::uint32_t>& freq, int maxLength);

} // namespace kanvo::gen
