#include "calibration/calibration_limits.hpp"

#include <algorithm>

namespace velk {
namespace {

constexpr std::uint64_t mib = std::uint64_t(1) << 20;

std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (auto factor : factors) {
        if (__builtin_mul_overflow(product, factor, &product))
            return UINT64_MAX;
    }
    return product;
}

} // namespace

// A calibration holds about one value per sample cell, C × W × S. The most verbose pickle (protocol 0,
// a float as decimal text on its own line) takes under 30 bytes a value and the binary protocols about 9,
// so the decompressed size may be 64 bytes per cell; the values may number 4 per cell, room for the lists
// around them and for tables larger than the board. The floors keep small boards' odd files readable;
// the ceilings hold whatever the parameters claim: 1 GiB of text, and 256 Mi values (1 GiB as floats).
//   decompressed_bytes = clamp(64 × C × W × S, 16 MiB, 1 GiB)
//   values             = clamp(4 × C × W × S, 1 Mi, 256 Mi)
CalibrationLimits CalibrationLimits::for_board(const BoardGeometry &board) {
    const std::uint64_t cells = saturating_product({board.channels, board.windows, board.samples});
    return {
        .decompressed_bytes =
            static_cast<std::size_t>(std::clamp(saturating_product({64, cells}), 16 * mib, 1024 * mib)),
        .values = std::clamp(saturating_product({4, cells}), mib, 256 * mib),
    };
}

} // namespace velk
