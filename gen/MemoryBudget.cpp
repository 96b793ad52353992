// SPDX-License-Identifier: GPL-3.0-or-later
#include "MemoryBudget.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kanvo::gen {

// Reads the digits first and gives up once the running value passes 2^50, so it never overflows;
// one suffix letter may follow, and only as the last character. For example, "3m" gives 3 << 20,
// while "12KB" and "M" give nothing. The last check caps the value at 2^(50 - shift), so a count
// with a suffix also stays within 2^50.
std::optional<std::int64_t> parseByteCount(const std::string& text) {
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > (std::int64_t{1} << 50)) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    int shift = 0;
    if (i + 1 == text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[i]))) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            return std::nullopt;
        }
    } else if (i != text.size()) {
        return std::nullopt;
    }
    if (value == 0 || value > (std::int64_t{1} << (50 - shift))) return std::nullopt;
    return value << shift;
}

// Below 1 GB the count is rounded up to whole megabytes. For example, 1,500,000 bytes gives
// (1,500,000 + 1,048,575) >> 20 = 2, so "2 MB".
std::string sizeText(std::int64_t bytes) {
    char text[32];
    if (bytes >= (std::int64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
    else
        std::snprintf(text, sizeof text, "%lld MB",
                      static_cast<long long>(std::max<std::int64_t>(1, (bytes + (1 << 20) - 1) >> 20)));
    return text;
}

// MemAvailable is given in kB. Half of it is taken, but no more than the cap. An unreadable file,
// or one without that line, gives 256 MB.
std::int64_t defaultMemoryBudget() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        std::int64_t kb = 0;
        if (fields >> key >> kb && key == "MemAvailable:") return std::min(kDefaultBudgetCap, kb * 1024 / 2);
    }
    return std::int64_t{256} << 20;
}

// For example, 1920x1080 = 2,073,600 pixels gives 155 * 2,073,600 + 32 MB = 354,962,432 bytes,
// about 339 MB.
std::int64_t wholePassBytes(std::int64_t pixels) {
    // Measured peak resident memory of gen on every path: about 148 bytes a pixel above 24 MB
    // (conv2 and deconv2 write their outputs over their inputs).
    return 155 * pixels + kProgramBytes;
}

} // namespace kanvo::gen
