#include "acquisition/acquisition.hpp"
#include "acquisition/chunk_writer.hpp"
#include "workers/storage_worker.hpp"

#include "common/log_span.hpp"
#include "common/log_text.hpp"

#include <algorithm>
#include <chrono>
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
constexpr std::size_t small_batch = 256;
constexpr auto gather_pause = std::chrono::microseconds(500);
// How many existing chunk numbers a loop steps over before it gives up on a batch.
constexpr int max_chunk_number_skips = 1000;

class ChunkSequence {
  public:
    ChunkSequence(const Acquisition &acquisition, const LogSpan &span)
        : acquisition_(acquisition), span_(span), next_(acquisition.chunk_count()) {}

    // Appends one event, rolling over to a new chunk when the open one cannot take it.
    bool append(std::span<const std::uint8_t> event) {
        if (writer_ && !writer_->has_room_for(event.size())) writer_.reset();
        if (!writer_ && !open_next()) return false;
        if (auto written = writer_->write(event); !written) {
            span_.error("Failed to write data to chunk {}: {}", next_, debug(written.error()));
            return false;
        }
        return true;
    }

    std::uint64_t unwritten_amount() const { return writer_ ? writer_->unwritten_amount() : 0; }
    // Events written earlier whose bytes were given up with a failed write.
    std::uint64_t take_discarded_events() { return writer_ ? writer_->take_discarded_events() : 0; }

    // Makes the events of a batch that are in the data file visible to readers.
    void publish() {
        if (!writer_) return;
        if (auto published = writer_->publish_index(); !published) {
            span_.error("Failed to write data to chunk {}: {}", next_, debug(published.error()));
        }
    }

    // False when the flush failed, which ends the loop.
    bool flush_if_idle() {
        if (!writer_ || writer_->unwritten_amount() == 0) return true;
        span_.debug("No event received within timeout; flushing chunk");
        if (auto cut = writer_->truncate(); !cut) {
            if (const auto lost = writer_->take_discarded_events()) span_.error("Failed to store {} events", lost);
            span_.debug("Unable to truncate chunk due to {}", debug(cut.error()));
            return false;
        }
        return true;
    }

  private:
    bool open_next() {
        auto metadata = acquisition_.metadata_str();
        if (!metadata) {
            span_.error("Failed to open next chunk file: {}", debug(metadata.error()));
            return false;
        }
        auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(metadata->data()), metadata->size());
        for (int skips = 0; skips <= max_chunk_number_skips; ++skips) {
            auto opened = WriteChunkFileBuilder::new_builder().metadata(bytes).open(acquisition_.path(), next_);
            if (opened) {
                writer_.emplace(std::move(opened).value());
                ++next_;
                return true;
            }
            // A chunk number that already holds events is never written over: step past it.
            if (opened.error().kind != AcquisitionError::Kind::AlreadyExists) {
                span_.error("Failed to open next chunk file: {}", debug(opened.error()));
                return false;
            }
            ++next_;
        }
        span_.error("Failed to open next chunk file: {}", debug(acq_error(AcquisitionError::Kind::AlreadyExists)));
        return false;
    }

    const Acquisition &acquisition_;
    const LogSpan &span_;
    std::uint64_t next_;
    std::optional<WriteChunkFile> writer_;
};

} // namespace

void run_storager_impl(const Acquisition &acquisition, Receiver<EventBytes> events_rx, const std::atomic<bool> &stop) {
    const auto name = acquisition.name();
    const LogSpan span(server_logger(), "run_storager_impl", {{"root", quoted_loggable(acquisition.path().native())}});
    span.debug("Running storager for root: {}", quoted_loggable(name.ok() ? name.value() : std::string()));
    ChunkSequence chunks(acquisition, span);
    auto last_event = Clock::now();
    auto window_start = Clock::now();
    std::uint64_t window_bytes = 0;

    while (!stop.load()) {
        if (events_rx.disconnected() && events_rx.empty()) return;
        auto batch = events_rx.drain();
        if (!batch.empty()) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                window_bytes += batch[i].size();
                if (!chunks.append(batch[i].bytes())) {
                    // The next batch tries again, on a new chunk if need be.
                    span.error("Failed to store {} events", batch.size() - i + chunks.take_discarded_events());
                    break;
                }
            }
            chunks.publish();
            // Timed once per batch, after its last event: the idle flush never comes earlier than 20 ms
            // after any event.
            last_event = Clock::now();
            const double elapsed = std::chrono::duration<double>(Clock::now() - window_start).count();
            if (elapsed > 1.0) {
                const double rate = window_bytes / elapsed / 1000.0;
                const auto speed = static_cast<std::uint64_t>(std::clamp(rate, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
                span.debug("Storager speed={} KB/s, unwritten amount={} KB", speed, chunks.unwritten_amount() / 1000);
                window_start = Clock::now();
                window_bytes = 0;
            }
            if (batch.size() < small_batch) std::this_thread::sleep_for(gather_pause);
            continue;
        }
        if (Clock::now() - last_event > idle_flush_after && !chunks.flush_if_idle()) return;
        // Waits for the next event instead of sleeping blindly: wakes at once when one arrives.
        events_rx.wait_for(idle_poll);
    }
    span.debug("Received shutdown request for storager worker");
}

} // namespace velk
