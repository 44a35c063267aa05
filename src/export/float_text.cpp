#include "export/float_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace velk {

namespace {

constexpr float two_to_24 = 16777216.0f;

} // namespace

char *write_float(char *out, float value) {
    const float magnitude = std::fabs(value);
    // Most cells are whole numbers (labels, times, raw samples). Up to 2^24 each is its own shortest
    // decimal, and the integer conversion writes it several times faster. -0 keeps its sign below.
    if (magnitude <= two_to_24) {
        const auto whole = static_cast<std::int32_t>(value);
        if (static_cast<float>(whole) == value && !(whole == 0 && std::signbit(value))) {
            return std::to_chars(out, out + max_float_text, whole).ptr;
        }
    }
    // Below 2^24 a float lies closer to its own shortest digits than to any rounder number, so the
    // shortest fixed form is already the shortest decimal.
    if (!(magnitude > two_to_24)) {
        return std::to_chars(out, out + max_float_text, value, std::chars_format::fixed).ptr;
    }
    // Above 2^24 every float is a whole number, but the fixed form would spell out its exact binary
    // value (4216438272) where the shortest decimal is 4216438300. The scientific form, "-d.ddde+xx",
    // has the shortest digits; zeros then fill up to the point.
    char scientific[32];
    char *end = std::to_chars(scientific, scientific + sizeof scientific, value,
                              std::chars_format::scientific).ptr;
    const char *mark = std::find(scientific, end, 'e');
    if (mark == end) return std::copy(scientific, end, out); // infinity
    int exponent = 0;
    std::from_chars(mark + 2, end, exponent);
    int digits = 0;
    for (const char *at = scientific; at != mark; ++at) {
        if (*at != '.') *out++ = *at;
        if (*at >= '0' && *at <= '9') ++digits;
    }
    return std::fill_n(out, exponent + 1 - digits, '0');
}

} // namespace velk
