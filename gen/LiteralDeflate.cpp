// SPDX-License-Identifier: GPL-3.0-or-later
#include "LiteralDeflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace kanvo::gen {

namespace {

// The end-of-block symbol, and the literal/length codes sent (literals and it).
constexpr int kEndOfBlock = 256, kLiteralCodes = 257;
// The order in which the code-length code's lengths are sent.
constexpr std::array<int, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bits into a buffer, first bit lowest, as deflate packs them; the room is reserved ahead.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* at) : at_(at) {}
    void put(std::uint32_t bits, int count) {
        bits_ |= static_cast<std::uint64_t>(bits) << count_;
        count_ += count;
        if (count_ >= 32) {
            const auto low = static_cast<std::uint32_t>(bits_);
            const std::uint8_t word[4] = {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8),
                                          static_cast<std::uint8_t>(low >> 16),
                                          static_cast<std::uint8_t>(low >> 24)};
            std::memcpy(at_, word, 4);
            at_ += 4;
            bits_ >>= 32;
            count_ -= 32;
        }
    }
    // Pads to a byte boundary with zeros and returns the end.
    std::uint8_t* finish() {
        while (count_ > 0) {
            *at_++ = static_cast<std::uint8_t>(bits_);
            bits_ >>= 8;
            count_ -= 8;
        }
        count_ = 0;
        return at_;
    }

private:
    std::uint8_t* at_;
    std::uint64_t bits_ = 0;
    int count_ = 0;
};

// Huffman code lengths of the used symbols of `freq` (at least two).
std::vector<std::uint8_t> treeLengths(const std::vector<std::uint32_t>& freq) {
    const int symbols = static_cast<int>(freq.size());
    // Nodes: the symbols, then the joined ones; each with its parent.
    std::vector<int> parent(2 * symbols, -1);
    using Entry = std::pair<std::uint64_t, int>; // weight, node
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (int s = 0; s < symbols; ++s)
        if (freq[s]) queue.emplace(freq[s], s);
    int next = symbols;
    while (queue.size() > 1) {
        const Entry a = queue.top();
        queue.pop();
        const Entry b = queue.top();
        queue.pop();
        parent[a.second] = parent[b.second] = next;
        queue.emplace(a.first + b.first, next++);
    }
    std::vector<std::uint8_t> lengths(symbols, 0);
    for (int s = 0; s < symbols; ++s) {
        if (!freq[s]) continue;
        int depth = 0;
        for (int n = s; parent[n] >= 0; n = parent[n])
            ++depth;
        lengths[s] = static_cast<std::uint8_t>(std::min(depth, 255));
    }
    return lengths;
}

// The canonical codes of `lengths`, bit-reversed as deflate sends them (first bit lowest).
std::vector<std::uint32_t> canonicalCodes(const std::vector<std::uint8_t>& lengths) {
    std::array<std::uint32_t, 16> count{}, next{};
    for (std::uint8_t l : lengths)
        ++count[l];
    count[0] = 0;
    std::uint32_t code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<std::uint32_t> codes(lengths.size(), 0);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const int l = lengths[s];
        if (!l) continue;
        std::uint32_t c = next[l]++, reversed = 0;
        for (int i = 0; i < l; ++i, c >>= 1)
            reversed = (reversed << 1) | (c & 1u);
        codes[s] = reversed;
    }
    return codes;
}

} // namespace

std::vector<std::uint8_t> huffmanLengths(const std::vector<std::uint32_t>& freq, int maxLength) {
    if (freq.size() > (std::size_t{1} << maxLength))
        throw std::invalid_argument("huffmanLengths: more symbols than codes of that length");
    std::vector<std::uint32_t> f = freq;
    if (std::count_if(f.begin(), f.end(), [](std::uint32_t x) { return x != 0; }) < 2) {
        // One symbol (or none): it and another get one bit each, a complete code.
        const auto used = std::find_if(f.begin(), f.end(), [](std::uint32_t x) { return x != 0; });
        const std::size_t u = used == f.end() ? 0 : static_cast<std::size_t>(used - f.begin());
        std::vector<std::uint8_t> lengths(f.size(), 0);
        lengths[u] = lengths[u == 0 ? 1 : 0] = 1;
        return lengths;
    }
    // Flattened counts end as all ones, whose code is as shallow as a code can be: within
    // maxLength as long as the symbols fit it (2^maxLength of them; deflate's alphabets do).
    for (;;) {
        std::vector<std::uint8_t> lengths = treeLengths(f);
        if (*std::max_element(lengths.begin(), lengths.end()) <= maxLength) return lengths;
        // Too deep: flatten the counts (each used one stays used) and build again.
        for (std::uint32_t& x : f)
            if (x) x = (x >> 1) | 1u;
    }
}

void deflateLiterals(const std::uint8_t* in, std::size_t n, bool final, std::vector<std::uint8_t>& out) {
    std::vector<std::uint32_t> freq(kLiteralCodes, 0);
    {
        // Four tables, so that runs of one value do not wait on one counter.
        std::vector<std::uint32_t> counts(4 * 256, 0);
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++counts[in[i]];
            ++counts[256 + in[i + 1]];
            ++counts[512 + in[i + 2]];
            ++counts[768 + in[i + 3]];
        }
        for (; i < n; ++i)
            ++counts[in[i]];
        for (int s = 0; s < 256; ++s)
            freq[s] = counts[s] + counts[256 + s] + counts[512 + s] + counts[768 + s];
    }
    freq[kEndOfBlock] = 1;
    const std::vector<std::uint8_t> lengths = huffmanLengths(freq, 15);
    const std::vector<std::uint32_t> codes = canonicalCodes(lengths);

    // The code lengths sent: the literal/length codes', then one distance code of length 0
    // (no distances: the data is all literals).
    std::vector<std::uint8_t> sent(lengths);
    sent.push_back(0);
    std::vector<std::uint32_t> lengthFreq(19, 0);
    for (std::uint8_t l : sent)
        ++lengthFreq[l];
    const std::vector<std::uint8_t> lengthLengths = huffmanLengths(lengthFreq, 7);
    const std::vector<std::uint32_t> lengthCodes = canonicalCodes(lengthLengths);
    int lengthCount = 19;
    while (lengthCount > 4 && lengthLengths[kLengthOrder[lengthCount - 1]] == 0)
        --lengthCount;

    // The block's size is known: the header's bits and each symbol's count times its length;
    // then room for the stored block and the last word the writer puts.
    std::uint64_t blockBits = 3 + 5 + 5 + 4 + 3 * static_cast<std::uint64_t>(lengthCount);
    for (std::uint8_t l : sent)
        blockBits += lengthLengths[l];
    for (int s = 0; s < kLiteralCodes; ++s)
        blockBits += static_cast<std::uint64_t>(freq[s]) * lengths[s];
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(blockBits / 8) + 16);
    BitWriter bits(out.data() + start);
    bits.put((final ? 1u : 0u) | (2u << 1), 3); // the last block?; Huffman codes of its own
    bits.put(kLiteralCodes - 257, 5);
    bits.put(0, 5); // one distance code
    bits.put(static_cast<std::uint32_t>(lengthCount - 4), 4);
    for (int i = 0; i < lengthCount; ++i)
        bits.put(lengthLengths[kLengthOrder[i]], 3);
    for (std::uint8_t l : sent)
        bits.put(lengthCodes[l], lengthLengths[l]);
    // Each literal's code and length in one entry.
    std::array<std::uint32_t, 256> entry{};
    for (int s = 0; s < 256; ++s)
        entry[s] = codes[s] | static_cast<std::uint32_t>(lengths[s]) << 16;
    for (std::size_t i = 0; i < n; ++i)
        bits.put(entry[in[i]] & 0xffffu, static_cast<int>(entry[in[i]] >> 16));
    bits.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
    if (!final) {
        // An empty stored block: its header, then up to the byte boundary, then LEN and NLEN.
        bits.put(0, 3);
        std::uint8_t* end = bits.finish();
        const std::uint8_t empty[4] = {0x00, 0x00, 0xff, 0xff};
        std::memcpy(end, empty, 4);
        out.resize(static_cast<std::size_t>(end + 4 - out.data()));
        return;
    }
    out.resize(static_cast<std::size_t>(bits.finish() - out.data()));
}

} // namespace kanvo::gen
