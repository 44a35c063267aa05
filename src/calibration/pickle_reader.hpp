#pragma once
#include "calibration/pickle_value.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace velk {

// Reads one pickle stream (protocols 0 to 5) made only of plain values. Any opcode that would look up a
// class or function, or construct an object, is refused: reading calibration data never runs code.
Result<PickleValue, std::string> pickle_loads(std::span<const std::uint8_t> stream);

} // namespace velk
