#pragma once
// The record of a run beside an acquisition's metadata: when it ran, who ran it, with what data format and
// link, what it stored and lost, and why it ended. It is replaced whole each time it is written (a
// temporary file forced to disk, then renamed), so a crash leaves the last complete record.
#include "acquisition/acquisition_error.hpp"
#include "common/result.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velk {

inline constexpr std::string_view run_record_file_name = "run.json";

// Why a run ended; `Unknown` is what a record says while its run goes on, and so what a crash leaves.
enum class RunEnd { Unknown, Stopped, Limit, Shutdown };
std::string_view run_end_name(RunEnd end);

// Replaces the run record of the acquisition directory `directory` with `record`.
Result<void, AcquisitionError> write_run_record(const std::filesystem::path &directory, const boost::json::object &record);
// The run record of `directory`; none when it has none or it does not read as a JSON object.
std::optional<boost::json::object> read_run_record(const std::filesystem::path &directory);
// The run records of the acquisitions directly inside `root`, by run number.
std::vector<boost::json::object> list_run_records(const std::filesystem::path &root);
// The number the next run in `root` gets: one more than the highest recorded, 1 for the first.
std::uint64_t next_run_number(const std::filesystem::path &root);

} // namespace velk
