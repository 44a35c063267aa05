#pragma once
#include "common/bytes.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace velk {

// Decompressed output beyond this is refused, so that a small hostile file cannot exhaust memory.
constexpr std::size_t max_gunzip_size = std::size_t(1) << 30;

// The first member of a gzip stream, decompressed; otherwise the decompressor's message.
Result<Bytes, std::string> gunzip_first_member(std::span<const std::uint8_t> compressed);

} // namespace velk
