#pragma once
// What the tests of the recording path share: a small acquisition's metadata and a bounded wait for a
// condition that another thread makes true.
#include "acquisition/metadata.hpp"

#include <chrono>
#include <thread>

inline velk::Metadata brevan_metadata() {
    return *velk::Metadata::try_from("params: {model: brevanv3, channels: 4, windows: 64, samples: 64}\nregisters: {}\n");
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
