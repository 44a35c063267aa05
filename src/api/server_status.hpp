#pragma once
// The status object of the run, shared by the status route and the live event stream.
#include "live/free_space.hpp"
#include "workers/workers.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velk {

// `free_bytes`: what the output's file system has left, when known.
boost::json::object server_status(Workers &workers, std::optional<std::uint64_t> free_bytes);

} // namespace velk
