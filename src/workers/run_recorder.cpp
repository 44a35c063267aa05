/*
 * Builds the JSON record of one run from a fixed part, made once in the constructor, and the
 * figures that change, added to a copy of it at each write. The loss counters run on from one run
 * to the next, so their values at the start are kept and subtracted. The stored events and bytes
 * go in as they stand, so they must be set to zero before a new run's first write.
 */
#include "workers/run_recorder.hpp"

#include "common/log_span.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace velk {
namespace json = boost::json;

namespace {
constexpr auto refresh_period = std::chrono::seconds(2);
}

std::string iso8601(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
    // Whole seconds keep a fraction out of %S; the remainder is printed apart, so 12.0456 s gives
    // "12.045".
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(ms);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", seconds, (ms - seconds).count());
}

RunRecorder::RunRecorder(std::filesystem::path directory, std::uint64_t run_number, const RunDetails &details,
                         const PipelineCounters &counters)
    : directory_(std::move(directory)), run_number_(run_number), counters_(counters),
      losses_at_start_(counters.losses()) {
    base_ = details.context;
    base_["run_number"] = run_number;
    base_["started_at"] = iso8601(std::chrono::system_clock::now());
    base_["operator"] = details.operator_name;
    base_["comment"] = details.comment;
    // An absent limit is written as null, which keeps it apart from a limit of 0.
    const auto limit = [](const std::optional<std::uint64_t> &value) {
        return value ? json::value(*value) : json::value(nullptr);
    };
    base_["limits"] = json::object{{"max_events", limit(details.limits.max_events)},
                                   {"max_bytes", limit(details.limits.max_bytes)},
                                   {"max_seconds", limit(details.limits.max_seconds)},
                                   {"rollover", details.limits.rollover}};
}

void RunRecorder::write(std::optional<RunEnd> end) {
    auto record = base_;
    record["name"] = directory_.filename().string();
    const auto now = iso8601(std::chrono::system_clock::now());
    record["updated_at"] = now;
    record["stopped_at"] = end ? json::value(now) : json::value(nullptr);
    record["ended_by"] = run_end_name(end.value_or(RunEnd::Unknown));
    record["events"] = counters_.events_stored.load();
    record["bytes"] = counters_.bytes_stored.load();
    json::object lost;
    const auto losses = counters_.losses();
    for (std::size_t i = 0; i < losses.size(); ++i) {
        // With 12 lost at the start and 15 now, the run lost 3. The subtraction is unsigned, so
        // these counters must never be reset during a run.
        lost[losses[i].first] = losses[i].second - losses_at_start_[i].second;
    }
    record["lost"] = std::move(lost);
    // Set whatever the outcome, so a failed write also waits out the refresh period.
    written_at_ = std::chrono::steady_clock::now();
    const bool written = static_cast<bool>(write_run_record(directory_, record));
    // Only a change of outcome is logged: one error when writes begin to fail, one message when
    // they work again.
    if (written == !failing_) return;
    failing_ = !written;
    const LogSpan span(server_logger(), "run_record");
    if (failing_) {
        span.error("Could not write the run record of {}; the run goes on", directory_.string());
    } else {
        span.info("Writing the run record of {} again", directory_.string());
    }
}

void RunRecorder::refresh_if_due() {
    if (std::chrono::steady_clock::now() - written_at_ >= refresh_period) write();
}

} // namespace velk
