#include "acquisition/acquisition.hpp"
#include "acquisition/chunk_syncer.hpp"
#include "acquisition/chunk_writer.hpp"
#include "workers/pinned_memory.hpp"
#include "workers/storage_worker.hpp"

#include "common/log_span.hpp"
#include "common/log_text.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <thread>

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto idle_flush_after = std::chrono::milliseconds(20);
constexpr auto idle_poll = std::chrono::milliseconds(5);
// After a small batch the loop lets events gather for a moment before taking the next: at full rate
// this turns a wake-up, a drain and an index write per handful of events into one per few hundred,
// and it delays no event's visibility by more than this.
constexpr std::size_t small_batch = 1024;
constexpr auto gather_pause = std::chrono::milliseconds(2);
// How many existing chunk numbers a loop steps over before it gives up on a batch.
constexpr int max_chunk_number_skips = 1000;
// How long a power cut may take back: the open chunk is forced to disk at least this often, besides at
// every rollover and at the end. Not more often at high rates: each forcing costs the recording's
// processor a journal commit and the start of a write-back, and a disk slower than the board is not
// made faster by being asked more often.
constexpr auto sync_period = std::chrono::seconds(1);
// While the disk refuses writes, events wait in memory up to this much (the memory they keep alive,
// not only their bytes) and the loop tries again after a pause that grows from the first to the last
// value.
constexpr std::uint64_t max_held_bytes = 256ull << 20;
constexpr auto first_retry_pause = std::chrono::milliseconds(100);
constexpr auto last_retry_pause = std::chrono::seconds(2);

std::uint64_t count_of(const Acquisition &acquisition) {
    auto count = acquisition.len();
    return count ? *count : 0;
}

// The chunks of the output acquisition, written one after another. Events are held here until a reader
// can find them in the files: a write that fails gives up nothing, the same events are written again on
// the next attempt, and none is ever stored twice.
class ChunkSequence {
  public:
    ChunkSequence(const Acquisition &acquisition, std::uint64_t capacity, PipelineCounters &counters, const LogSpan &span)
        : acquisition_(acquisition), span_(span), counters_(counters), capacity_(capacity),
          next_(acquisition.chunk_count()), stored_before_(count_of(acquisition)) {}

    // Takes an event to store. While writes fail (`bounded`), the memory the held events keep alive is
    // bounded: past the bound the event is dropped (false). Otherwise a batch is stored as soon as it is
    // taken.
    bool hold(EventBytes event, bool bounded) {
        if (bounded && pinned_.with(event) > max_held_bytes && !held_.empty()) return false;
        pinned_.add(event);
        held_.push_back(std::move(event));
        return true;
    }
    bool holds_events() const { return !held_.empty(); }
    std::size_t held_events() const { return held_.size(); }

    // Writes every held event it can and makes those in the data file visible. On failure the events not
    // stored stay held for the next attempt.
    Result<void, AcquisitionError> store() {
        while (appended_ < held_.size()) {
            const auto event = held_[appended_].bytes();
            if (writer_ && !writer_->has_room_for(event.size()) && appended_ + writer_->stored_events() > 0) {
                if (auto finished = finish_chunk(); !finished) return finished;
            }
            if (!writer_) {
                if (auto opened = open_next(); !opened) return opened;
            }
            if (!writer_->has_room_for(event.size())) {
                // Not even an empty chunk takes it: keeping it would stop the recording for good.
                span_.error("Dropping an event of {} bytes: larger than a chunk", event.size());
                counters_.events_dropped_by_storage.fetch_add(1, std::memory_order_relaxed);
                pinned_.remove(held_[appended_]);
                held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(appended_));
                continue;
            }
            // The held events from here that fit in this chunk go in one gathering write, from where they lie.
            pieces_.clear();
            std::uint64_t total = 0;
            for (std::size_t i = appended_; i < held_.size() && pieces_.size() < WriteChunkFile::max_events_per_write; ++i) {
                const auto next = held_[i].bytes();
                if (!writer_->has_room_for(total + next.size())) break;
                pieces_.push_back(next);
                total += next.size();
            }
            if (auto written = writer_->write_events(pieces_); !written) return given_up(written.error());
            appended_ += pieces_.size();
            uncut_ = true;
            unsynced_bytes_ += total;
        }
        if (!writer_) return {};
        if (auto published = writer_->publish_index(); !published) return given_up(published.error());
        release_stored();
        return {};
    }

    // Hands every buffered byte to the file and cuts the data file back, so that a reader finds every
    // event taken so far.
    Result<void, AcquisitionError> flush() {
        if (!writer_ || (appended_ == 0 && !uncut_)) return {};
        if (auto cut = writer_->truncate(); !cut) return given_up(cut.error());
        uncut_ = false;
        release_stored();
        return {};
    }

    // Whether a flush has anything to do: events written since the data file was last cut back.
    bool flush_due() const { return writer_ && (uncut_ || writer_->unwritten_amount() > 0); }

    // Forces the open chunk to disk, off this thread, when enough time has passed since the last.
    void sync_if_due() {
        if (!writer_ || unsynced_bytes_ == 0 || Clock::now() - last_sync_ < sync_period) return;
        request_sync();
    }

    // Stores what it can before the loop ends (the chunk is finalised when the sequence is dropped);
    // the events that could not be stored, oldest first.
    std::deque<EventBytes> store_remaining() {
        if (auto stored = store(); stored) (void)flush();
        if (writer_) {
            request_sync();
            // Whatever the writer took and did not store is given back with the rest.
            take_back_unstored();
        }
        pinned_ = {};
        return std::move(held_);
    }

    std::uint64_t unwritten_amount() const { return writer_ ? writer_->unwritten_amount() : 0; }

  private:
    // The failed writer keeps only what is stored; what it had taken beyond that is written again.
    Result<void, AcquisitionError> given_up(AcquisitionError error) {
        take_back_unstored();
        return fail(error);
    }

    // Leaves the writer with exactly what a reader finds; the events it had taken beyond that are held
    // again as not yet taken, so none of them is lost.
    void take_back_unstored() {
        release_stored();
        writer_->abandon_unstored();
        appended_ = 0;
    }

    // Lets go of the held events that the current writer has stored since the last look.
    void release_stored() {
        if (!writer_) return;
        const std::uint64_t stored = writer_->stored_events();
        const auto newly = static_cast<std::size_t>(std::min<std::uint64_t>(stored - stored_mark_, appended_));
        std::uint64_t bytes = 0;
        EventBytes last;
        for (std::size_t i = 0; i < newly; ++i) {
            bytes += held_.front().size();
            counters_.samples.offer(stored_before_ + stored_ + i, held_.front().bytes());
            pinned_.remove(held_.front());
            last = std::move(held_.front());
            held_.pop_front();
        }
        stored_ += newly;
        if (newly > 0) counters_.publish_latest({stored_before_ + stored_ - 1, std::move(last)});
        counters_.events_stored.fetch_add(newly, std::memory_order_relaxed);
        counters_.bytes_stored.fetch_add(bytes, std::memory_order_relaxed);
        appended_ -= newly;
        stored_mark_ = stored;
    }

    Result<void, AcquisitionError> finish_chunk() {
        if (auto cut = writer_->truncate(); !cut) return given_up(cut.error());
        release_stored();
        request_sync();
        writer_.reset();
        uncut_ = false;
        return {};
    }

    void request_sync() {
        syncer_.request(writer_->duplicate_descriptors());
        unsynced_bytes_ = 0;
        last_sync_ = Clock::now();
    }

    Result<void, AcquisitionError> open_next() {
        auto metadata = acquisition_.metadata_str();
        if (!metadata) {
            span_.debug("Failed to open next chunk file: {}", debug(metadata.error()));
            return fail(metadata.error());
        }
        auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(metadata->data()), metadata->size());
        for (int skips = 0; skips <= max_chunk_number_skips; ++skips) {
            auto opened =
                WriteChunkFileBuilder::new_builder().capacity(capacity_).metadata(bytes).open(acquisition_.path(), next_);
            if (opened) {
                writer_.emplace(std::move(opened).value());
                stored_mark_ = 0;
                ++next_;
                return {};
            }
            // A chunk number that already holds events is never written over: step past it.
            if (opened.error().kind != AcquisitionError::Kind::AlreadyExists) return fail(opened.error());
            ++next_;
        }
        return fail(acq_error(AcquisitionError::Kind::AlreadyExists));
    }

    const Acquisition &acquisition_;
    const LogSpan &span_;
    PipelineCounters &counters_;
    std::uint64_t capacity_;
    std::uint64_t next_;
    std::deque<EventBytes> held_;   // taken and not yet stored, oldest first
    std::vector<std::span<const std::uint8_t>> pieces_; // the events of one gathering write
    PinnedMemory pinned_;           // what the held events keep alive
    std::size_t appended_ = 0;      // leading held events that the current writer has taken
    std::uint64_t stored_mark_ = 0; // the writer's stored count when the held events were last released
    std::uint64_t stored_before_;  // events of the acquisition before this sequence
    std::uint64_t stored_ = 0;     // events this sequence stored
    std::uint64_t unsynced_bytes_ = 0;
    bool uncut_ = false; // events written since the data file was last cut back to its used length
    Clock::time_point last_sync_ = Clock::now();
    ChunkSyncer syncer_;           // declared before the writer: the writer is finalised first
    std::optional<WriteChunkFile> writer_;
};

// One episode of failing writes: logged once when it starts and once when storing works again, with
// what it cost; the attempts in between log nothing, so a long outage costs two records.
class FailureEpisode {
  public:
    FailureEpisode(const LogSpan &span, PipelineCounters &counters) : span_(span), counters_(counters) {}

    bool failing() const { return attempts_ > 0; }
    bool retry_due() const { return Clock::now() >= retry_at_; }
    Clock::duration until_retry() const { return std::max(Clock::duration::zero(), retry_at_ - Clock::now()); }

    void failed(const AcquisitionError &error, std::size_t held) {
        if (attempts_++ == 0) {
            started_ = Clock::now();
            pause_ = first_retry_pause;
            const auto text = fmt::format("Failed to store events: {}; holding {} events (up to {} MiB) and trying again",
                                          debug(error), held, max_held_bytes >> 20);
            span_.error("{}", text);
            counters_.record_error(PipelineStage::Storage, text);
            counters_.storage_failing = true;
        } else {
            pause_ = std::min<Clock::duration>(pause_ * 2, last_retry_pause);
        }
        retry_at_ = Clock::now() + pause_;
    }
    void dropped() {
        ++dropped_;
        counters_.events_dropped_by_storage.fetch_add(1, std::memory_order_relaxed);
    }
    void succeeded() {
        if (attempts_ == 0 && dropped_ == 0) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        span_.warn("Storing events again after {} failed attempts in {:.1f} s; {} events were dropped meanwhile",
                    attempts_, seconds, dropped_);
        attempts_ = 0;
        dropped_ = 0;
        counters_.storage_failing = false;
    }

  private:
    const LogSpan &span_;
    PipelineCounters &counters_;
    std::uint64_t attempts_ = 0;
    std::uint64_t dropped_ = 0;
    Clock::time_point started_{};
    Clock::time_point retry_at_{};
    Clock::duration pause_ = first_retry_pause;
};

} // namespace

std::deque<EventBytes> run_storager_impl(const Acquisition &acquisition, Receiver<EventBytes> events_rx,
                                         const std::atomic<bool> &stop, std::uint64_t chunk_capacity,
                                         std::shared_ptr<PipelineCounters> counters, std::deque<EventBytes> carried,
                                         std::function<void()> tick, RunRoll roll) {
    const auto name = acquisition.name();
    const LogSpan span(server_logger(), "run_storager_impl", {{"root", quoted_loggable(acquisition.path().native())}});
    span.debug("Running storager for root: {}", quoted_loggable(name.ok() ? name.value() : std::string()));
    std::optional<Acquisition> continued; // the acquisition of the run after a limit
    std::optional<ChunkSequence> sequence;
    sequence.emplace(acquisition, chunk_capacity, *counters, span);
    FailureEpisode episode(span, *counters);
    // What the run has taken, for its limits; a loop started again within a run goes on counting.
    std::uint64_t run_events = counters->events_stored.load() + carried.size();
    std::uint64_t run_bytes = counters->bytes_stored.load();
    for (const auto &event : carried) run_bytes += event.size();
    bool ended = false; // a limit ended the recording
    const auto limit_reached = [&](std::uint64_t next_size) {
        const auto &limits = roll.limits;
        if (limits.max_events && run_events >= *limits.max_events) return true;
        if (limits.max_bytes && run_events > 0 && run_bytes + next_size > *limits.max_bytes) return true;
        return limits.max_seconds && Clock::now() - roll.started >= std::chrono::seconds(*limits.max_seconds);
    };
    const auto end_run = [&] {
        const auto &current = continued ? *continued : acquisition;
        auto unstored = sequence->store_remaining();
        if (!unstored.empty()) {
            span.error("Failed to store {} events of a run that reached its limit", unstored.size());
            counters->events_dropped_by_storage.fetch_add(unstored.size(), std::memory_order_relaxed);
        }
        sequence.reset();
        auto next = roll.at_limit ? roll.at_limit(current) : std::nullopt;
        if (!next) {
            ended = true;
            return;
        }
        continued.emplace(std::move(next).value());
        sequence.emplace(*continued, chunk_capacity, *counters, span);
        run_events = run_bytes = 0;
        roll.started = Clock::now();
    };
    const auto take = [&](EventBytes event, bool bounded) {
        if (!ended && limit_reached(event.size())) end_run();
        if (ended) {
            counters->events_without_output.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ++run_events;
        run_bytes += event.size();
        if (!sequence->hold(std::move(event), bounded)) episode.dropped();
    };
    for (auto &event : carried) take(std::move(event), false);
    auto last_event = Clock::now();
    auto window_start = Clock::now();
    std::uint64_t window_bytes = 0;

    const auto attempt = [&](auto step) {
        if (episode.failing() && !episode.retry_due()) return;
        if (auto done = step(); !done) {
            episode.failed(done.error(), sequence->held_events());
        } else {
            episode.succeeded();
        }
    };

    while (!stop.load()) {
        if (tick) tick();
        // A run whose time is up, or that is full, ends without waiting for the next event.
        if (!ended && limit_reached(0)) end_run();
        if (ended) {
            for (auto &event : events_rx.drain()) take(std::move(event), false);
            if (events_rx.disconnected()) break;
            events_rx.wait_for(idle_poll);
            continue;
        }
        auto &chunks = *sequence;
        if (events_rx.disconnected() && events_rx.empty() && !chunks.holds_events()) break;
        auto batch = events_rx.drain();
        for (auto &event : batch) {
            window_bytes += event.size();
            take(std::move(event), episode.failing());
        }
        if (!batch.empty()) last_event = Clock::now();
        if (chunks.holds_events()) attempt([&] { return chunks.store(); });
        if (!batch.empty()) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - window_start).count();
            if (elapsed > 1.0) {
                const double rate = window_bytes / elapsed / 1000.0;
                const auto speed = static_cast<std::uint64_t>(std::clamp(rate, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
                span.debug("Storager speed={} KB/s, unwritten amount={} KB", speed, chunks.unwritten_amount() / 1000);
                window_start = Clock::now();
                window_bytes = 0;
            }
            chunks.sync_if_due();
            if (batch.size() < small_batch && !episode.failing()) std::this_thread::sleep_for(gather_pause);
            continue;
        }
        // The idle flush: the events of a quiet moment become visible 20 ms after the last one came.
        if (Clock::now() - last_event > idle_flush_after && chunks.flush_due()) {
            span.debug("No event received within timeout; flushing chunk");
            attempt([&] { return chunks.flush(); });
        }
        // A run that pauses still has its last events forced to disk within the second.
        chunks.sync_if_due();
        const auto wait = episode.failing()
                              ? std::min<Clock::duration>(idle_poll, episode.until_retry())
                              : Clock::duration(idle_poll);
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1);
        // Waits for the next event, so that one arriving wakes the loop at once. Without senders the wait
        // returns at once, so the loop sleeps then, lest it spin while events are held.
        if (events_rx.disconnected()) {
            std::this_thread::sleep_for(wait_ms);
        } else {
            events_rx.wait_for(wait_ms);
        }
    }
    if (stop.load()) span.debug("Received shutdown request for storager worker");
    // The events waiting in the channel came while this acquisition was the output: they are its own,
    // and the next output starts with those that arrive after this one ended.
    for (auto &event : events_rx.drain()) take(std::move(event), episode.failing());
    auto unstored = ended ? std::deque<EventBytes>() : sequence->store_remaining();
    counters->storage_failing = false;
    return unstored;
}

} // namespace velk
