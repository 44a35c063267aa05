#pragma once
#include "common/bytes.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace velk {

// The first member of a gzip stream, decompressed; otherwise the decompressor's message. Output beyond
// `max_size` is refused as soon as it appears, so that a small hostile file cannot exhaust memory.
Result<Bytes, std::string> gunzip_first_member(std::span<const std::uint8_t> compressed,
                                               std::size_t max_size);

} // namespace velk
