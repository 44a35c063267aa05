#include "workers/storage_ledger.hpp"

#include <algorithm>

namespace velk {
namespace {

// How many existing chunk numbers a ledger steps over before it gives up on a batch.
constexpr int max_chunk_number_skips = 1000;
// Events of one chunk write: 64 KiB of index entries, one index write per few MiB of events, and the
// events are let go as they are stored rather than once a whole backlog is.
constexpr std::size_t max_events_per_run = 8192;

std::uint64_t count_of(const Acquisition &acquisition) {
    auto count = acquisition.len();
    return count ? *count : 0;
}

} // namespace

StorageLedger::StorageLedger(const Acquisition &acquisition, std::uint64_t capacity, PipelineCounters &counters,
                             const LogSpan &span)
    : acquisition_(acquisition), span_(span), counters_(counters), capacity_(capacity),
      next_chunk_(acquisition.chunk_count()), stored_before_(count_of(acquisition)) {}

bool StorageLedger::hold(EventBytes event, bool bounded) {
    if (bounded && pinned_.with(event) > max_held_bytes && !held_.empty()) return false;
    pinned_.add(event);
    held_bytes_ += event.size();
    held_.push_back(std::move(event));
    return true;
}

Result<void, AcquisitionError> StorageLedger::store() {
    while (!held_.empty()) {
        const auto size = held_.front().size();
        if (writer_ && !writer_->has_room_for(size) && writer_->stored_events() > 0) {
            if (auto finished = finish_chunk(); !finished) return finished;
        }
        if (!writer_) {
            if (auto opened = open_next(); !opened) return opened;
        }
        if (!writer_->has_room_for(size)) {
            // Not even an empty chunk takes it: keeping it would stop the recording for good.
            span_.error("Dropping an event of {} bytes: larger than a chunk", size);
            counters_.events_dropped_by_storage.fetch_add(1, std::memory_order_relaxed);
            pinned_.remove(held_.front());
            held_bytes_ -= size;
            held_.pop_front();
            continue;
        }
        // The held events that fit in this chunk go in writes of a few MiB, from where they lie.
        pieces_.clear();
        std::uint64_t total = 0;
        for (const auto &event : held_) {
            if (pieces_.size() == max_events_per_run || !writer_->has_room_for(total + event.size())) break;
            pieces_.push_back(event.bytes());
            total += event.size();
        }
        if (auto written = writer_->write_events(pieces_); !written) return written;
        unsynced_bytes_ += total;
        release_stored(pieces_.size());
    }
    return {};
}

Result<void, AcquisitionError> StorageLedger::flush() {
    if (!flush_due()) return {};
    return writer_->truncate();
}

void StorageLedger::sync_if_due() {
    if (!writer_ || unsynced_bytes_ == 0 || std::chrono::steady_clock::now() - last_sync_ < sync_period) return;
    request_sync();
}

std::deque<EventBytes> StorageLedger::store_remaining() {
    if (auto stored = store(); stored) (void)flush();
    if (writer_) request_sync();
    pinned_ = {};
    held_bytes_ = 0;
    return std::move(held_);
}

void StorageLedger::release_stored(std::size_t count) {
    std::uint64_t bytes = 0;
    EventBytes last;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += held_.front().size();
        counters_.samples.offer(stored_before_ + stored_ + i, held_.front().bytes());
        pinned_.remove(held_.front());
        last = std::move(held_.front());
        held_.pop_front();
    }
    stored_ += count;
    held_bytes_ -= bytes;
    if (count > 0) counters_.publish_latest({stored_before_ + stored_ - 1, std::move(last)});
    counters_.events_stored.fetch_add(count, std::memory_order_relaxed);
    counters_.bytes_stored.fetch_add(bytes, std::memory_order_relaxed);
}

Result<void, AcquisitionError> StorageLedger::finish_chunk() {
    if (auto cut = writer_->truncate(); !cut) return cut;
    request_sync();
    writer_.reset();
    return {};
}

void StorageLedger::request_sync() {
    syncer_.request(writer_->duplicate_descriptors());
    unsynced_bytes_ = 0;
    last_sync_ = std::chrono::steady_clock::now();
}

Result<void, AcquisitionError> StorageLedger::open_next() {
    auto metadata = acquisition_.metadata_str();
    if (!metadata) {
        span_.debug("Failed to open next chunk file: {}", debug(metadata.error()));
        return fail(metadata.error());
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(metadata->data()), metadata->size());
    for (int skips = 0; skips <= max_chunk_number_skips; ++skips) {
        auto opened =
            WriteChunkFileBuilder::new_builder().capacity(capacity_).metadata(bytes).open(acquisition_.path(), next_chunk_);
        if (opened) {
            writer_.emplace(std::move(opened).value());
            ++next_chunk_;
            return {};
        }
        // A chunk number that already holds events is never written over: step past it.
        if (opened.error().kind != AcquisitionError::Kind::AlreadyExists) return fail(opened.error());
        ++next_chunk_;
    }
    return fail(acq_error(AcquisitionError::Kind::AlreadyExists));
}

} // namespace velk
