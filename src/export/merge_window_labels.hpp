#pragma once
#include <cstdint>
#include <vector>

namespace velk {

// Puts the window labels of all channels in one order, keeping each channel's order and the wrap of
// the window counter: [62, 63, 0, 1] and [0, 1] merge to [62, 63, 0, 1].
std::vector<std::uint16_t> merge_window_labels(const std::vector<std::vector<std::uint16_t>> &lists);

} // namespace velk
