/*
 * Merges the lists front by front: each round picks one label, appends it and pops it from the
 * lists that start with it, until none are left.
 */
#include "export/merge_window_labels.hpp"

#include <algorithm>
#include <deque>
#include <optional>

namespace velk {

std::vector<std::uint16_t> merge_window_labels(const std::vector<std::vector<std::uint16_t>> &lists) {
    std::vector<std::deque<std::uint16_t>> work;
    for (const auto &list : lists) {
        // front() and back() need a non-empty list, so empty ones are dropped here and after each
        // round.
        if (!list.empty()) work.emplace_back(list.begin(), list.end());
    }
    std::vector<std::uint16_t> merged;
    while (!work.empty()) {
        auto in_rising_list = [&](std::uint16_t label) {
            return std::any_of(work.begin(), work.end(), [&](const auto &list) {
                return list.front() < list.back() && std::find(list.begin(), list.end(), label) != list.end();
            });
        };
        // A wrapping list's first label comes first unless a rising list still holds it.
        std::optional<std::uint16_t> smallest;
        // With [62, 63, 0] and [60, 61, 62, 63], 62 has to wait because the rising list holds it,
        // so the fallback below picks 60.
        for (const auto &list : work) {
            if (list.back() < list.front() && !in_rising_list(list.front())) {
                smallest = std::min(smallest.value_or(list.front()), list.front());
            }
        }
        if (!smallest) {
            for (const auto &list : work) smallest = std::min(smallest.value_or(list.front()), list.front());
        }
        // This is some list's front, so every round pops at least one label and the loop ends.
        const std::uint16_t next = *smallest;
        if (merged.empty() || merged.back() != next) merged.push_back(next);
        for (auto &list : work) {
            if (list.front() == next) list.pop_front();
        }
        std::erase_if(work, [](const auto &list) { return list.empty(); });
    }
    return merged;
}

} // namespace velk
