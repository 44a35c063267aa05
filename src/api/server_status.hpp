#pragma once
// The status object of the run, shared by the status route and the live event stream.
#include "live/free_space.hpp"
#include "live/stream_diagnostics.hpp"
#include "workers/workers.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velk {

// What a run record keeps of the server when the run starts: the data format, the link and the version.
boost::json::object run_context(Workers &workers);
// `free_bytes`: what the output's file system has left, when known; `warnings`: what is wrong with the
// stream now.
boost::json::object server_status(Workers &workers, const std::vector<StreamWarning> &warnings,
                                  std::optional<std::uint64_t> free_bytes);

} // namespace velk
