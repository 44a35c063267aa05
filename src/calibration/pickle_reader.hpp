#pragma once
#include "calibration/pickle_value.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace velk {

// Reads one pickle stream (protocols 0 to 5) made only of plain values. Any opcode that would look up a
// class or function, or construct an object, is refused: reading calibration data never runs code.
// Every opcode makes at most one value, so reading stops after `max_values` opcodes; a copy of a shared
// text (memo or DUP) also counts the values its bytes could have held.
Result<PickleValue, std::string> pickle_loads(std::span<const std::uint8_t> stream,
                                              std::uint64_t max_values);

} // namespace velk
