// SPDX-License-Identifier: GPL-3.0-or-later
#include "LiteralDeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace kanvo::gen;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Inflates a raw deflate stream with zlib; empty with `ok` false when zlib refuses it.
Bytes inflateRaw(const Bytes& stream, std::size_t expected, bool& ok) {
    z_stream z{};
    ok = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    Bytes out(expected + 16);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ok = ok && inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

} // namespace

// Data that gives one symbol, two, all 256 evenly, and counts so skewed that a plain Huffman
// code would run past 15 bits; each as one final block, and cut into parts whose blocks
// join into one stream.
TEST(LiteralDeflate, ZlibInflatesEveryKindOfDataBack) {
    std::mt19937 random(7);
    Bytes skewed;
    for (int s = 0; s < 30; ++s) // counts doubling from symbol to symbol
        skewed.insert(skewed.end(), std::size_t{1} << std::min(s, 20), static_cast<std::uint8_t>(s));
    std::shuffle(skewed.begin(), skewed.end(), random);
    Bytes noise(100000);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    const std::vector<Bytes> inputs = {{}, {42}, Bytes(70000, 0), {0, 1, 0, 1, 1}, noise, skewed};
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Bytes& in = inputs[k];
        for (int parts : {1, 3}) {
            Bytes stream;
            const std::size_t step = in.size() / parts + 1;
            for (int p = 0; p < parts; ++p) {
                const std::size_t from = std::min(in.size(), p * step), to = std::min(in.size(), from + step);
                deflateLiterals(in.data() + from, to - from, p == parts - 1, stream);
            }
            bool ok = false;
            EXPECT_EQ(inflateRaw(stream, in.size(), ok), in) << "input " << k << ", " << parts << " parts";
            EXPECT_TRUE(ok) << "input " << k << ", " << parts << " parts";
        }
    }
    // Literals cost what their counts say: noise stays at about a byte a byte.
    Bytes stream;
    deflateLiterals(noise.data(), noise.size(), true, stream);
    EXPECT_LT(stream.size(), noise.size() + noise.size() / 50);
}

// Codes are complete (the Kraft sum is exactly 1) and never longer than asked, also where
// the counts would make them deeper.
TEST(LiteralDeflate, HuffmanLengthsAreCompleteAndBounded) {
    std::vector<std::uint32_t> fibonacci(30);
    fibonacci[0] = fibonacci[1] = 1;
    for (std::size_t i = 2; i < fibonacci.size(); ++i)
        fibonacci[i] = fibonacci[i - 1] + fibonacci[i - 2];
    const struct {
        std::vector<std::uint32_t> freq;
        int maxLength;
    } cases[] = {{fibonacci, 15}, {fibonacci, 7}, {{0, 0, 5, 0}, 15}, {{0, 0, 0}, 7}, {{3, 3, 3, 3}, 2}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> lengths = huffmanLengths(c.freq, c.maxLength);
        double kraft = 0;
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            EXPECT_LE(lengths[s], c.maxLength);
            if (c.freq[s]) {
                EXPECT_GT(lengths[s], 0) << "symbol " << s << " in use";
            }
            if (lengths[s]) kraft += 1.0 / static_cast<double>(1u << lengths[s]);
        }
        EXPECT_DOUBLE_EQ(kraft, 1.0) << c.freq.size() << " symbols, at most " << c.maxLength << " bits";
    }
}
