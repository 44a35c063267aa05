#pragma once
// A snapshot of the host, the server process and the acquisition root, as the debug panel shows it.
// Taking it sleeps 200 ms between two processor measurements: call it on the pool for blocking work.
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>

namespace velk {

// The `SystemInfo` JSON object, or nothing when the own process cannot be measured.
std::optional<boost::json::value> take_system_snapshot(const std::filesystem::path &root);

} // namespace velk
