// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A point or span of media time: value × num / den seconds, as a track counts it.

#include <cmath>
#include <cstdint>
#include <limits>

namespace kanvo {

namespace detail {
__extension__ typedef __int128 WideInt; // products of 64-bit values and 32-bit units
}

struct MediaTime {
    enum class Kind : std::uint8_t { invalid, numeric, indefinite };

    std::int64_t value = 0;
    std::int32_t num = 1;
    std::int32_t den = 1;
    Kind kind = Kind::invalid;

    static constexpr MediaTime make(std::int64_t value, std::int32_t num, std::int32_t den) {
        if (num <= 0 || den <= 0) return {};
        return MediaTime{value, num, den, Kind::numeric};
    }
    static constexpr MediaTime zero() { return make(0, 1, 1); }
    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime indefinite() { return MediaTime{0, 1, 1, Kind::indefinite}; }

    bool isValid() const { return kind != Kind::invalid; }
    // Valid, and neither infinite nor indefinite.
    bool isNumeric() const { return kind == Kind::numeric; }
    double seconds() const {
        return isNumeric() ? double(value) * num / den : std::numeric_limits<double>::quiet_NaN();
    }

    // This time counted in units of num/den seconds, rounded to the nearest unit.
    std::int64_t valueIn(std::int32_t toNum, std::int32_t toDen) const {
        if (toNum == num && toDen == den) return value;
        const detail::WideInt n = static_cast<detail::WideInt>(value) * num * toDen;
        const detail::WideInt d = static_cast<detail::WideInt>(den) * toNum;
        const detail::WideInt half = d / 2;
        const detail::WideInt q = n >= 0 ? (n + half) / d : -((-n + half) / d);
        return static_cast<std::int64_t>(q);
    }

    friend MediaTime operator+(const MediaTime& a, const MediaTime& b) {
        if (!a.isNumeric() || !b.isNumeric()) return {};
        if (a.num == b.num && a.den == b.den) return make(a.value + b.value, a.num, a.den);
        // Count in the finer of the two units.
        const bool aFiner = double(a.num) / a.den <= double(b.num) / b.den;
        const MediaTime& f = aFiner ? a : b;
        const MediaTime& c = aFiner ? b : a;
        return make(f.value + c.valueIn(f.num, f.den), f.num, f.den);
    }
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b) {
        if (!b.isNumeric()) return {};
        return a + make(-b.value, b.num, b.den);
    }
};

} // namespace kanvo
