#pragma once
// Reading a model's further parameters: each key's value when it is there and of the right form, the
// model's default otherwise.
#include "parsing/board_params.hpp"

#include <cstdint>
#include <string_view>

namespace velk {

std::uint64_t extra_unsigned(ExtraValues extra, std::string_view key, std::uint64_t fallback);
// A mask or shift: only its low 16 bits count.
std::uint16_t extra_u16(ExtraValues extra, std::string_view key, std::uint16_t fallback);
// Hexadecimal text such as "FA5A" or "0xFA5A"; unparsable text gives the fallback.
std::uint16_t extra_hex_u16(ExtraValues extra, std::string_view key, std::uint16_t fallback);

} // namespace velk
