#pragma once
// Byte strings as hexadecimal text on the HTTP interface: two digits per byte, lower case on output,
// either case on input, no separators.
#include "common/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

std::optional<Bytes> decode_hex(std::string_view text);
std::string encode_hex(const Bytes &bytes);

} // namespace velk
