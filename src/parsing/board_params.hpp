#pragma once
// What every model's typed parameters are made from: the three numbers every model has, and its further
// parameters given as plain values. Each model's file reads them into its own typed parameters, the keys
// that are absent or not unsigned integers taking the model's defaults (extra_values.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velk {

// More channels than any board's channel field can address: such parameters are refused rather than
// allocating a list per channel.
constexpr std::uint64_t max_decoded_channels = 1u << 19;

// The three numbers every model has.
struct BoardGeometry {
    std::uint64_t channels = 0;
    std::uint64_t windows = 0;
    std::uint64_t samples = 0;
};

// One further parameter as a plain value: its number when it reads as an unsigned integer, its text
// when it is a scalar.
struct ExtraValue {
    std::string key;
    std::optional<std::uint64_t> number;
    std::optional<std::string> text;
};
using ExtraValues = std::span<const ExtraValue>;

// Shifts are taken modulo the width of the value they shift.
constexpr std::uint16_t shift16(std::uint16_t value, std::uint16_t shift) {
    return static_cast<std::uint16_t>(value >> (shift % 16));
}

} // namespace velk
