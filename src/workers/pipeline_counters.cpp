/*
 * Keeps the last error of each stage and the latest stored event under one mutex, and returns them
 * by value so that a reader's result outlives the next write.
 */
#include "workers/pipeline_counters.hpp"

namespace velk {

void PipelineCounters::record_error(PipelineStage stage, std::string text) {
    std::lock_guard lock(mutex_);
    // The enum value is the index, so a new stage needs a larger `errors_`; the stage's earlier
    // error is overwritten.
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
