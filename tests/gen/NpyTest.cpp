// SPDX-License-Identifier: GPL-3.0-or-later
#include "Npy.h"
#include "GenError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace kanvo::gen;

namespace {

// Builds a .npy file byte by byte: the magic bytes, the version as a major byte with a zero minor
// byte, and the header length in little-endian order over two bytes (four from version 2 on). Then
// come the header text and dataBytes zero bytes. No padding is added, so each test sets the exact
// header a reader sees; with a 60-character header and version 1 the data starts at byte 70.
std::vector<std::uint8_t> npyFile(const std::string& header, std::size_t dataBytes, int version = 1) {
    std::vector<std::uint8_t> f = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<std::uint8_t>(version), 0};
    const std::size_t n = header.size();
    f.push_back(n & 0xff);
    f.push_back((n >> 8) & 0xff);
    if (version >= 2) {
        f.push_back((n >> 16) & 0xff);
        f.push_back((n >> 24) & 0xff);
    }
    f.insert(f.end(), header.begin(), header.end());
    f.resize(f.size() + dataBytes, 0);
    return f;
}

} // namespace

TEST(Npy, RoundTripKeepsShapeAndValues) {
    // One, two and four dimensions, the last with an axis of length 1; each element gets a
    // distinct value, from -1.0 upward in steps of 0.5.
    for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{5}, {2, 3}, {3, 1, 2, 2}}) {
        NpyArray a;
        a.shape = shape;
        a.floats.resize(a.elementCount());
        for (std::size_t i = 0; i < a.floats.size(); ++i)
            a.floats[i] = 0.5f * static_cast<float>(i) - 1.0f;
        const auto file = writeNpy(a);
        // Everything but the 4-byte floats is preamble and header, so its length must be a
        // multiple of 64; for shape {5} the file ends 20 bytes past such a multiple.
        EXPECT_EQ((file.size() - a.floats.size() * 4) % 64, 0u) << "data starts on a 64-byte boundary";
        const NpyArray b = parseNpy(file, "a");
        EXPECT_EQ(b.shape, shape);
        EXPECT_EQ(b.floats, a.floats);
    }
}

TEST(Npy, AcceptsNumpyHeaderVariants) {
    // Each call differs from the plain form: trailing spaces before the newline; a version 2
    // length field with a one-byte unsigned type; and keys in another order with no newline and an
    // empty shape, which holds one element.
    const NpyArray a =
        parseNpy(npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }      \n", 16), "a");
    EXPECT_EQ(a.shape, (std::vector<std::int64_t>{2, 2}));
    const NpyArray b =
        parseNpy(npyFile("{'descr': '|u1', 'fortran_order': False, 'shape': (3,), }\n", 3, 2), "b");
    EXPECT_EQ(b.type, NpyArray::Type::UInt8);
    EXPECT_EQ(b.bytes.size(), 3u);
    const NpyArray scalar =
        parseNpy(npyFile("{'shape': (), 'fortran_order': False, 'descr': '<f4'}", 4), "s");
    EXPECT_EQ(scalar.floats.size(), 1u);
}

TEST(Npy, RefusesWhatItCannotReadExactly) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        const char* message;
    };
    const std::string f4 = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }";
    // A valid version 2 file whose four length bytes are then all set to 0xff, so the header it
    // announces runs far past the end of the file.
    std::vector<std::uint8_t> hugeHeader = npyFile(f4, 16, 2);
    hugeHeader[8] = hugeHeader[9] = hugeHeader[10] = hugeHeader[11] = 0xff;
    // Takes its vector by value, so each case trims its own copy; with no data bytes, cutting 5
    // bytes removes the end of the header text itself.
    auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
        v.resize(v.size() - n);
        return v;
    };
    // Each row pairs a file with a fragment the error text must contain. A 2 by 2 float32 array
    // needs 16 data bytes, so 15 and 17 both fail the size check. Three axes of two billion give
    // 8e27 elements, beyond any 64-bit count.
    const Case cases[] = {
        {"not npy", {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0}, "not an .npy"},
        {"big endian", npyFile("{'descr': '>f4', 'fortran_order': False, 'shape': (2, 2), }", 16),
         "big-endian"},
        {"object", npyFile("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }", 16), "object"},
        {"float64", npyFile("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", 16), "'<f8'"},
        {"fortran", npyFile("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }", 16), "Fortran"},
        {"huge header length", hugeHeader, "header length"},
        {"header past the end", cut(npyFile(f4, 0), 5), "truncated"},
        {"truncated data", npyFile(f4, 15), "does not match"},
        {"extra data", npyFile(f4, 17), "does not match"},
        {"missing key", npyFile("{'descr': '<f4', 'shape': (2, 2), }", 16), "lacks"},
        {"unknown key", npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), 'x': 1}", 8),
         "unknown"},
        {"bad shape", npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (2, -2), }", 16), "shape"},
        {"shape overflow",
         npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (2000000000, 2000000000, 2000000000), }",
                 16),
         "too large"},
        {"unterminated", npyFile("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2", 16), "malformed"},
        {"version 9", npyFile(f4, 16, 9), "version"},
    };
    for (const Case& c : cases) {
        try {
            parseNpy(c.file, "arr");
            // ADD_FAILURE records the accepted case and lets the loop go on to the rest.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const GenError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
            // rfind from position 0 can only match at the start, so every message must begin with
            // the array name passed to parseNpy followed by ": ".
            EXPECT_EQ(std::string(e.what()).rfind("arr: ", 0), 0u) << c.what << ": names the array";
        }
    }
}
