#pragma once
// What the tests of the recording path share: a small acquisition's metadata, numbered events and what
// a reader finds of them, and a bounded wait for a condition that another thread makes true.
#include "acquisition/acquisition.hpp"
#include "acquisition/metadata.hpp"
#include "common/bytes.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

inline velk::Metadata brevan_metadata() {
    return *velk::Metadata::try_from("params: {model: brevanv3, channels: 4, windows: 64, samples: 64}\nregisters: {}\n");
}

// Event n: its number in the first four bytes, so that order and doubles show.
inline velk::Bytes numbered_event(std::uint32_t n, std::size_t size = 1000) {
    velk::Bytes event(size, static_cast<std::uint8_t>(n * 7));
    velk::put_u32_le(event.data(), n);
    return event;
}

// Every event a reader finds in the acquisition at `path`, in order.
inline std::vector<velk::Bytes> stored_events(const std::filesystem::path &path) {
    auto acquisition = velk::Acquisition::open(path);
    std::vector<velk::Bytes> events;
    const auto count = acquisition->len().value();
    for (std::uint64_t i = 0; i < count; ++i) events.push_back(*acquisition->get(i));
    return events;
}

// Whether `condition` became true within `limit`, looked at every 2 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}
