#pragma once
// How far reading a stored calibration may expand, judged from the acquisition's parameters: a file of
// a few kilobytes must not decompress or unpickle into gigabytes.
#include "parsing/board_params.hpp"

#include <cstddef>
#include <cstdint>

namespace velk {

struct CalibrationLimits {
    std::size_t decompressed_bytes = 0; // gzip output of one misc-data file
    std::uint64_t values = 0;           // values a pickle stream or a table built from it may hold

    static CalibrationLimits for_board(const BoardGeometry &board);
};

} // namespace velk
