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
// What a run record keeps of the server when the run starts: the data format, the link and the version.
boost::json::object run_context(Workers &workers);
boost::json::object server_status(Workers &workers, std::optional<std::uint64_t> free_bytes);

} // namespace velk
