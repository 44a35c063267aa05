#pragma once
// Keeps the run record of the output acquisition: written when the run starts (ended_by "unknown"),
// refreshed every few seconds from the pipeline's counters while it records, and written a last time
// with why it ended.
#include "acquisition/run_record.hpp"
#include "workers/pipeline_counters.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velk {

// When a run ends by itself; each absent limit is no limit.
struct RunLimits {
    std::optional<std::uint64_t> max_events;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_seconds;
    // At a limit the next run begins under the next name instead of the recording ending.
    bool rollover = false;
    bool any() const { return max_events || max_bytes || max_seconds; }
};

// What the operator and the server say of a run when it is set as the output.
struct RunDetails {
    std::string operator_name;
    std::string comment;
    // The data format, the link and the server version when the run starts, as JSON.
    boost::json::object context;
    RunLimits limits;
};

class RunRecorder {
  public:
    RunRecorder(std::filesystem::path directory, std::uint64_t run_number, const RunDetails &details,
                const PipelineCounters &counters);

    // The acquisition was renamed: the record follows it.
    void moved_to(std::filesystem::path directory) { directory_ = std::move(directory); }
    const std::filesystem::path &directory() const { return directory_; }
    std::uint64_t run_number() const { return run_number_; }
    std::chrono::steady_clock::time_point started() const { return started_steady_; }

    // Writes the record as it stands; `end` is none while the run goes on.
    void write(std::optional<RunEnd> end = std::nullopt);
    // Writes it when the last write is a few seconds old.
    void refresh_if_due();

  private:
    std::filesystem::path directory_;
    std::uint64_t run_number_;
    boost::json::object base_;
    const PipelineCounters &counters_;
    PipelineCounters::Losses losses_at_start_;
    std::chrono::steady_clock::time_point started_steady_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point written_at_{};
    bool failing_ = false;
};

// The UTC time `at` in ISO 8601 with milliseconds ("2027-01-03T01:40:00.123Z").
std::string iso8601(std::chrono::system_clock::time_point at);

} // namespace velk
