// SPDX-License-Identifier: GPL-3.0-or-later
#include "Npy.h"

#include "GenError.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace kanvo::gen {

namespace {

// Every message starts with the file's label, as in "model.npy: truncated .npy header"; being
// noreturn lets boolean() and the version switch end on a call to it without a return value.
[[noreturn]] void fail(std::string_view name, const std::string& what) {
    throw GenError(std::string(name) + ": " + what);
}

// A strict reader for the Python dict literal of an .npy header, e.g.
// {'descr': '<f4', 'fortran_order': False, 'shape': (32, 3, 9, 9), }
class HeaderParser {
public:
    // The parser holds views, not copies, so the header text and the name must outlive it; pos_ is
    // its only state and only moves forward.
    HeaderParser(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    // Each key fills its optional at most once; a repeated or unknown key, or any text after the
    // closing brace, throws. A key that never appears leaves its optional empty, and the caller
    // checks for that.
    void parse(std::optional<std::string>& descr, std::optional<bool>& fortran,
               std::optional<std::vector<std::int64_t>>& shape) {
        expect('{');
        while (true) {
            skipSpace();
            // This covers both an empty dictionary and the trailing comma numpy writes before the
            // brace, as in "(32, 3, 9, 9), }".
            if (peek() == '}') {
                ++pos_;
                break;
            }
            const std::string key = quoted();
            expect(':');
            if (key == "descr") {
                if (descr) fail(name_, "header repeats 'descr'");
                descr = quoted();
            } else if (key == "fortran_order") {
                if (fortran) fail(name_, "header repeats 'fortran_order'");
                fortran = boolean();
            } else if (key == "shape") {
                if (shape) fail(name_, "header repeats 'shape'");
                shape = tuple();
            } else {
                fail(name_, "header has an unknown key '" + key + "'");
            }
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            // No comma after a value means the dictionary must close here.
            expect('}');
            break;
        }
        skipSpace();
        // The spaces and newline that pad a real header are taken by skipSpace, so only other
        // trailing text fails.
        if (pos_ != text_.size()) fail(name_, "header has text after its dictionary");
    }

private:
    // Past the end it yields '\0', which no check accepts, so cut-off text fails at the next test
    // instead of reading beyond the view.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    // Only space, newline and tab count as blanks; a carriage return is malformed.
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t'))
            ++pos_;
    }
    void expect(char c) {
        skipSpace();
        if (peek() != c) fail(name_, std::string("malformed header (expected '") + c + "')");
        ++pos_;
    }
    // Either quote character opens a string, and it ends at the next identical one, with no
    // escapes; "'<f4'" gives "<f4" and leaves pos_ just past the closing quote.
    std::string quoted() {
        skipSpace();
        const char q = peek();
        if (q != '\'' && q != '"') fail(name_, "malformed header (expected a quoted string)");
        ++pos_;
        const std::size_t end = text_.find(q, pos_);
        // More than 64 characters between the quotes is refused, and so is a string that is never
        // closed.
        if (end == std::string_view::npos || end - pos_ > 64) fail(name_, "malformed header string");
        std::string s(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return s;
    }
    // substr stops at the end of the text, so a cut-off word just fails the comparison; only the
    // prefix is matched, and whatever follows it is judged by the caller's next expect.
    bool boolean() {
        skipSpace();
        if (text_.substr(pos_, 4) == "True") {
            pos_ += 4;
            return true;
        }
        if (text_.substr(pos_, 5) == "False") {
            pos_ += 5;
            return false;
        }
        fail(name_, "malformed header (expected True or False)");
    }
    // Accepts "()" for a scalar, "(5,)" and "(32, 3, 9, 9)", with a trailing comma allowed; there
    // is no sign, so a negative dimension is malformed.
    std::vector<std::int64_t> tuple() {
        expect('(');
        std::vector<std::int64_t> dims;
        while (true) {
            skipSpace();
            if (peek() == ')') {
                ++pos_;
                return dims;
            }
            if (peek() < '0' || peek() > '9') fail(name_, "malformed shape");
            std::int64_t v = 0;
            while (peek() >= '0' && peek() <= '9') {
                v = v * 10 + (peek() - '0');
                // The limit is tested after each digit, so v stays below ten times 2^31 and the
                // int64 never overflows.
                if (v > std::numeric_limits<std::int32_t>::max()) fail(name_, "shape dimension too large");
                ++pos_;
            }
            dims.push_back(v);
            // Tested after the push: the ninth dimension is the one that fails.
            if (dims.size() > 8) fail(name_, "shape has too many dimensions");
            skipSpace();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ')') {
                fail(name_, "malformed shape");
            }
        }
    }

    std::string_view text_;
    std::string_view name_;
    std::size_t pos_ = 0;
};

// Assembles from the highest byte down, so {0x76, 0x00} with bytes 2 gives 0x0076 = 118; at most 4
// bytes fit.
std::uint32_t readLe(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

// An empty shape gives 1, a scalar; any zero dimension gives 0.
std::int64_t NpyArray::elementCount() const {
    std::int64_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

// The layout is 6 magic bytes, the major version at byte 6, the minor at byte 7 (not checked), the
// header length at byte 8 (2 bytes in v1, 4 in v2 and v3), the header, then the data. The returned
// span points into `file`, which must outlive it.
NpyView parseNpyView(std::span<const std::uint8_t> file, std::string_view name) {
    static const std::uint8_t magic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
    // 10 bytes is the shortest v1 prefix: 8 bytes plus a 2-byte length.
    if (file.size() < 10 || std::memcmp(file.data(), magic, 6) != 0) fail(name, "not an .npy array");
    const int major = file[6];
    std::size_t lenBytes = 0;
    if (major == 1) {
        lenBytes = 2;
    } else if (major == 2 || major == 3) {
        lenBytes = 4;
    } else {
        fail(name, "unsupported .npy version " + std::to_string(major));
    }
    if (file.size() < 8 + lenBytes) fail(name, "truncated .npy header");
    const std::size_t headerLen = readLe(file.data() + 8, static_cast<int>(lenBytes));
    // Capping the length first keeps dataStart small even for a 4-byte length near 4 GiB.
    if (headerLen > kMaxNpyHeader)
        fail(name, "declared header length " + std::to_string(headerLen) + " is too large");
    const std::size_t dataStart = 8 + lenBytes + headerLen;
    if (file.size() < dataStart) fail(name, "truncated .npy header");

    const std::string_view header(reinterpret_cast<const char*>(file.data() + 8 + lenBytes), headerLen);
    std::optional<std::string> descr;
    std::optional<bool> fortran;
    std::optional<std::vector<std::int64_t>> shape;
    HeaderParser(header, name).parse(descr, fortran, shape);
    if (!descr || !fortran || !shape) fail(name, "header lacks 'descr', 'fortran_order' or 'shape'");

    NpyView array;
    std::size_t itemSize = 0;
    if (*descr == "<f4") {
        array.type = NpyArray::Type::Float32;
        itemSize = 4;
    } else if (*descr == "|u1" || *descr == "<u1" || *descr == "u1") {
        array.type = NpyArray::Type::UInt8;
        itemSize = 1;
    } else if (*descr == ">f4") {
        fail(name, "big-endian float32 ('>f4') is not supported; little-endian float32 is needed");
    } else if (!descr->empty() && (descr->back() == 'O' || descr->find('O') != std::string::npos)) {
        fail(name, "object arrays are not supported; little-endian float32 is needed");
    } else {
        fail(name, "element type '" + *descr + "' is not supported; little-endian float32 is needed");
    }
    if (*fortran) fail(name, "Fortran-order arrays are not supported");

    array.shape = *shape;
    // Dimensions are below 2^31 and at most 8 of them: guard the product against overflow.
    std::uint64_t count = 1;
    // Dividing the limit by 8 as well leaves room for the later multiplication by the item size
    // (at most 4). A zero dimension skips the test and makes count 0, so the data must then be
    // empty.
    for (auto d : array.shape) {
        if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / 8 / static_cast<std::uint64_t>(d))
            fail(name, "shape is too large");
        count *= static_cast<std::uint64_t>(d);
    }
    const std::uint64_t dataBytes = count * itemSize;
    // The size must match exactly: both short data and trailing bytes fail; the earlier header
    // check keeps the subtraction from wrapping.
    if (file.size() - dataStart != dataBytes)
        fail(name, "data size " + std::to_string(file.size() - dataStart) + " does not match the shape (" +
                       std::to_string(dataBytes) + " bytes expected)");

    array.data = file.subspan(dataStart);
    return array;
}

// The float bytes are copied as they are because the host is little-endian; the view's size is
// count times 4, so the division is exact.
NpyArray parseNpy(std::span<const std::uint8_t> file, std::string_view name) {
    NpyView view = parseNpyView(file, name);
    NpyArray array;
    array.type = view.type;
    array.shape = std::move(view.shape);
    if (array.type == NpyArray::Type::Float32) {
        array.floats.resize(view.data.size() / sizeof(float));
        static_assert(std::endian::native == std::endian::little, "the reader assumes a little-endian host");
        std::memcpy(array.floats.data(), view.data.data(), view.data.size());
    } else {
        array.bytes.assign(view.data.begin(), view.data.end());
    }
    return array;
}

// The shape is written as given and the data taken from floats or bytes by type, so the caller
// must keep them matching, or parseNpy refuses the result.
std::vector<std::uint8_t> writeNpy(const NpyArray& array) {
    std::string header = "{'descr': '";
    // Any type other than Float32 is written as '|u1'.
    header += array.type == NpyArray::Type::Float32 ? "<f4" : "|u1";
    header += "', 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < array.shape.size(); ++i)
        header += (i ? ", " : "") + std::to_string(array.shape[i]);
    // An empty shape is written "()", a scalar.
    if (array.shape.size() == 1) header += ","; // a 1-tuple is written "(5,)"
    header += "), }";
    // numpy pads the header with spaces and a newline so the data starts on a multiple of 64.
    const std::size_t total = ((10 + header.size() + 1 + 63) / 64) * 64;
    header.append(total - 10 - header.size() - 1, ' ');
    header += '\n';

    // Magic, then version 1.0; the 2-byte little-endian header length follows.
    std::vector<std::uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    out.push_back(static_cast<std::uint8_t>(header.size() & 0xff));
    out.push_back(static_cast<std::uint8_t>(header.size() >> 8));
    out.insert(out.end(), header.begin(), header.end());
    if (array.type == NpyArray::Type::Float32) {
        // Floats go out in host byte order, little-endian as the check in parseNpy requires.
        const auto* p = reinterpret_cast<const std::uint8_t*>(array.floats.data());
        out.insert(out.end(), p, p + array.floats.size() * sizeof(float));
    } else {
        out.insert(out.end(), array.bytes.begin(), array.bytes.end());
    }
    return out;
}

} // namespace kanvo::gen
