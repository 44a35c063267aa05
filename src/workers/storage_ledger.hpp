#pragma once
// The storage worker's ledger: which events it has taken for the output acquisition, which of them it
// still holds, and which are stored (in the files, where a reader finds them) and published to the
// pipeline's counters and live statistics. An event is held from the moment it is taken until a chunk
// writer has stored it, so a write that fails gives up nothing: the same events are written again on the
// next attempt, and since a writer stores a run whole or not at all, none is ever stored twice.
#include "acquisition/acquisition.hpp"
#include "acquisition/acquisition_error.hpp"
#include "acquisition/chunk_syncer.hpp"
#include "acquisition/chunk_writer.hpp"
#include "common/log_span.hpp"
#include "common/result.hpp"
#include "workers/event_bytes.hpp"
#include "workers/pinned_memory.hpp"
#include "workers/pipeline_counters.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace velk {

// While the disk refuses writes, events wait in memory up to this much: the memory they keep alive, not
// only their bytes.
constexpr std::uint64_t max_held_bytes = 256ull << 20;
// How long a power cut may take back: the open chunk is forced to disk at least this often, besides at
// every rollover and at the end. Not more often at high rates: each forcing costs the recording's
// processor a journal commit and the start of a write-back, and a disk slower than the board is not
// made faster by being asked more often.
constexpr auto sync_period = std::chrono::seconds(1);

class StorageLedger {
  public:
    // Stores into the chunks of `acquisition`, numbered on from its last existing chunk.
    StorageLedger(const Acquisition &acquisition, std::uint64_t capacity, PipelineCounters &counters,
                  const LogSpan &span);

    // Takes an event to store. While writes fail (`bounded`), the memory the held events keep alive is
    // bounded: past the bound the event is dropped (false).
    bool hold(EventBytes event, bool bounded);
    bool holds_events() const { return !held_.empty(); }
    std::size_t held_events() const { return held_.size(); }
    // Bytes of the held events: taken and not in the files yet.
    std::uint64_t unwritten_amount() const { return held_bytes_; }

    // Stores every held event it can, in order, rolling over to a new chunk when one is full; an event no
    // empty chunk could take is dropped with an error. On failure the events not stored stay held.
    Result<void, AcquisitionError> store();
    // Cuts the open chunk's data file back to its events, so that readers find its true length.
    Result<void, AcquisitionError> flush();
    // Whether a flush has anything to do: events stored since the data file was last cut back.
    bool flush_due() const { return writer_ && writer_->cut_due(); }
    // Forces the open chunk to disk, off this thread, when `sync_period` has passed since the last time.
    void sync_if_due();
    // Stores what it can before the loop ends (the chunk is finalised when the ledger is dropped); gives
    // the events that could not be stored, oldest first.
    std::deque<EventBytes> store_remaining();

  private:
    // Lets go of the `count` oldest held events, which the open chunk has just stored.
    void release_stored(std::size_t count);
    Result<void, AcquisitionError> finish_chunk();
    Result<void, AcquisitionError> open_next();
    void request_sync();

    const Acquisition &acquisition_;
    const LogSpan &span_;
    PipelineCounters &counters_;
    std::uint64_t capacity_;
    std::uint64_t next_chunk_;
    std::deque<EventBytes> held_; // taken and not yet stored, oldest first
    PinnedMemory pinned_;         // what the held events keep alive
    std::uint64_t held_bytes_ = 0;
    std::uint64_t stored_before_; // events of the acquisition before this ledger
    std::uint64_t stored_ = 0;    // events this ledger stored
    std::uint64_t unsynced_bytes_ = 0;
    std::chrono::steady_clock::time_point last_sync_ = std::chrono::steady_clock::now();
    std::vector<std::span<const std::uint8_t>> pieces_; // the events of one write
    ChunkSyncer syncer_;                                // declared before the writer: the writer is finalised first
    std::optional<WriteChunkFile> writer_;
};

} // namespace velk
