/*
 * Loads the loss counters without a lock, and keeps each stage's last error and the last stored
 * event behind one mutex, handing out copies made under it.
 */
#include "workers/pipeline_counters.hpp"

namespace velk {

// Each counter is loaded on its own, so a loss counted during the call may or may not show. The
// order matters: RunRecorder subtracts two of these arrays index by index.
PipelineCounters::Losses PipelineCounters::losses() const {
    return {{{"bytes_before_data_format", bytes_before_format.load()},
             {"events_without_output", events_without_output.load()},
             {"malformed_datagrams", malformed_datagrams.load()},
             {"oversize_packages", oversize_packages.load()},
             {"oversize_bytes", oversize_bytes.load()},
             {"events_dropped_by_storage", events_dropped_by_storage.load()},
             {"kernel_receive_drops", kernel_receive_drops.load()}}};
}

void PipelineCounters::record_error(PipelineStage stage, std::string text) {
    std::lock_guard lock(mutex_);
    // The stage's value is the slot's index, so a stage added to the enum needs a larger array.
    errors_[static_cast<std::size_t>(stage)] = StageError{std::move(text), std::chrono::system_clock::now()};
}

std::optional<StageError> PipelineCounters::last_error(PipelineStage stage) const {
    std::lock_guard lock(mutex_);
    return errors_[static_cast<std::size_t>(stage)];
}

void PipelineCounters::clear_error(PipelineStage stage) {
    std::lock_guard lock(mutex_);
    errors_[static_cast<std::size_t>(stage)].reset();
}

void PipelineCounters::publish_latest(LatestEvent event) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(event);
}

std::optional<LatestEvent> PipelineCounters::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

void PipelineCounters::forget_latest() {
    std::lock_guard lock(mutex_);
    latest_.reset();
}

} // namespace velk
