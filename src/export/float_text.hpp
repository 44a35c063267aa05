#pragma once
// The text of a CSV cell: a 32-bit float as the shortest decimal that reads back as the same float,
// written out in positional notation. Large values get all their digits (2^31 is 2147483600) and small
// ones their leading zeros (1e-7 is 0.0000001); spreadsheets read neither exponents nor lost digits well.
#include <cstddef>

namespace velk {

// Room for the longest text: a sign, "0.", at most 44 zeros and at most 9 digits.
constexpr std::size_t max_float_text = 64;

// Writes the text at `out` (at least `max_float_text` bytes) and returns its end.
char *write_float(char *out, float value);

} // namespace velk
