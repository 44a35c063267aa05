#include "workers/board_readers.hpp"

#include "common/log_span.hpp"
#include "common/log_throttle.hpp"
#include "common/overloaded.hpp"
#include "connection/udp_receiver.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace velk {

namespace {

// Sleeps `pause` unless the reader is told to stop first (the flag is looked at every millisecond).
void pause_unless_stopped(const std::atomic<bool> &stop, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// While a board streams, the reader lets datagrams gather in the socket for a moment each time it has
// emptied it, rather than being woken every few datagrams: on a busy machine every wake-up of the
// reader, the packager and the storage loop costs more processor time than the bytes it moves. The
// pause is what fills a quarter of the socket's buffer at the rate just seen, at most `longest`; a
// trickle such as the answers to register reads wakes the reader at once.
class StreamPause {
  public:
    static constexpr std::uint32_t streaming_datagrams = 8;
    static constexpr std::chrono::microseconds longest{1000};
    // What the system counts for a datagram besides its bytes (its buffer's bookkeeping), roughly.
    static constexpr std::size_t datagram_overhead = 768;

    explicit StreamPause(std::size_t receive_buffer) : fill_budget_(receive_buffer / 4) {}

    // After each batch of `datagrams` carrying `bytes` of data (`full`: as many as one receive takes);
    // pauses once a batch emptied the socket of a stream.
    void after(std::uint32_t datagrams, bool full, std::size_t bytes, const std::atomic<bool> &stop) {
        datagrams_ += datagrams;
        used_ += bytes + datagrams * (UdpBatchReceiver::header_size + datagram_overhead);
        if (full) return; // more waiting
        const auto now = std::chrono::steady_clock::now();
        if (datagrams_ >= streaming_datagrams && fill_budget_ > 0 && !stop) {
            const double seconds = std::chrono::duration<double>(now - since_).count();
            const auto pause = std::chrono::duration<double>(seconds * double(fill_budget_) / double(used_));
            std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(pause, longest));
        }
        since_ = now;
        datagrams_ = 0;
        used_ = 0;
    }

  private:
    std::size_t fill_budget_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    std::uint64_t datagrams_ = 0;
    std::uint64_t used_ = 0;
};

// Reads datagrams in batches, waiting only for the socket and at most `reader_wait` at a time, so that a
// stop is seen promptly. A stray datagram too short to carry data is dropped and counted, never the end
// of the recording. The system's count of datagrams it dropped is looked at a few times a second.
std::optional<std::string> read_udp(const UdpConnection &udp, const Sender<ByteSlice> &out, const std::atomic<bool> &stop,
                                    const LogSpan &span, PipelineCounters &counters) {
    UdpBatchReceiver receiver(udp);
    StreamPause pause(receiver.receive_buffer());
    constexpr std::size_t max_batches_per_send = 16;
    std::vector<ByteSlice> drained;
    LogThrottle malformed_log, passing_error_log, foreign_log;
    std::uint64_t malformed_total = 0;
    const std::uint64_t earlier_kernel_drops = counters.kernel_receive_drops.load();
    auto next_drop_check = std::chrono::steady_clock::now();
    const auto check_kernel_drops = [&] {
        if (auto drops = receiver.kernel_drops()) counters.kernel_receive_drops = earlier_kernel_drops + *drops;
        next_drop_check = std::chrono::steady_clock::now() + kernel_drop_check_period;
    };
    std::optional<std::string> ended;
    for (;;) {
        if (stop) {
            span.debug("Received disconnect request; aborting...");
            break;
        }
        auto batch = receiver.receive(reader_wait);
        if (std::chrono::steady_clock::now() >= next_drop_check) check_kernel_drops();
        if (batch.error != 0) {
            if (!is_passing_receive_error(batch.error)) {
                const auto text = fmt::format("Error receiving data from the socket; aborting. Error: {}",
                                              std::strerror(batch.error));
                span.error("{}", text);
                ended = text;
                break;
            }
            if (auto left_out = passing_error_log.admit()) {
                span.warn("Error receiving data from the socket; going on. Error: {}{}", std::strerror(batch.error),
                          left_out_text(*left_out, "errors"));
            }
            pause_unless_stopped(stop, reader_pause);
            continue;
        }
        if (batch.malformed > 0) {
            malformed_total += batch.malformed;
            counters.malformed_datagrams.fetch_add(batch.malformed, std::memory_order_relaxed);
            if (auto left_out = malformed_log.admit(batch.malformed)) {
                span.error("Return package is malformed, check IP address and/or firmware.{}",
                           left_out_text(*left_out, "malformed datagrams"));
                counters.record_error(PipelineStage::Reader, "Return package is malformed, check IP address and/or firmware.");
            }
        }
        if (batch.foreign > 0) {
            if (auto left_out = foreign_log.admit(batch.foreign)) {
                span.debug("Dropped datagrams from another sender than the board{}", left_out_text(*left_out, "datagrams"));
            }
        }
        // The batches of one emptying of the socket go on together: one hand-over, one wake-up of the
        // packager, however many batches the socket held.
        const std::size_t received = batch.stream.size();
        counters.bytes_received.fetch_add(received, std::memory_order_relaxed);
        if (!batch.stream.empty()) drained.push_back(std::move(batch.stream));
        const bool socket_emptied = !batch.full;
        if ((socket_emptied || drained.size() >= max_batches_per_send) && !drained.empty() &&
            !out.send_all(std::exchange(drained, {}))) {
            span.debug("Output channel dropped; aborting...");
            ended = "the packager's channel is gone";
            break;
        }
        pause.after(batch.datagrams, batch.full, received, stop);
    }
    if (!drained.empty()) (void)out.send_all(std::move(drained));
    check_kernel_drops();
    if (malformed_total > 0) span.warn("Dropped {} malformed datagrams while connected", malformed_total);
    return ended;
}

// How a device kind's reader takes a failed read.
enum class OnReadFailure {
    End,      // the far end hung up for good (a serial port's hang-up is final)
    Persist,  // try again; the device is taken for gone once its reads have failed for `device_gone_after`
};

// The loop of the device kinds: `read` fills the buffer and gives the count, 0 for nothing; a failure
// is a hang-up or a device error, taken as `on_failure` says.
template <class Read>
std::optional<std::string> read_device(Read read, std::size_t buffer_size, const Sender<ByteSlice> &out,
                                       const std::atomic<bool> &stop, const LogSpan &span, PipelineCounters &counters,
                                       OnReadFailure on_failure, bool skip_keep_alive_word = false) {
    std::vector<std::uint8_t> buffer(buffer_size, 0);
    bool failing = false;
    std::chrono::steady_clock::time_point failing_since{};
    for (;;) {
        if (stop) {
            span.debug("Received disconnect request; aborting...");
            return std::nullopt;
        }
        auto got = read(std::span<std::uint8_t>(buffer));
        if (!got) {
            const auto text = fmt::format("Device read failed: {}", display(got.error()));
            const auto now = std::chrono::steady_clock::now();
            if (!failing) {
                span.debug("{}", text);
                counters.record_error(PipelineStage::Reader, text);
                failing = true;
                failing_since = now;
            }
            if (on_failure == OnReadFailure::End) return "the far end hung up (" + text + ")";
            if (now - failing_since >= device_gone_after) return "the device's reads keep failing (" + text + ")";
            pause_unless_stopped(stop, reader_pause);
            continue;
        }
        failing = false;
        const std::size_t count = *got;
        if (count == 0) continue;
        counters.bytes_received.fetch_add(count, std::memory_order_relaxed);
        if (skip_keep_alive_word && (count == 1 || (count == 2 && buffer[0] == 0xFA && buffer[1] == 0xCE))) continue;
        if (!out.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count)))) {
            span.debug("Output channel dropped; aborting...");
            return "the packager's channel is gone";
        }
    }
}

constexpr std::size_t device_buffer_size = 4096;

} // namespace

std::optional<std::string> run_reader_impl(const Connection &connection, const Sender<ByteSlice> &from_board_tx,
                                           const std::atomic<bool> &stop, PipelineCounters &counters) {
    const LogSpan span(server_logger(), "run_reader_impl", {{"connection", connection.debug()}});
    span.debug("Running connection reader");
    return std::visit(
        Overloaded{
            [&](const UdpConnection &udp) { return read_udp(udp, from_board_tx, stop, span, counters); },
            [&](const SerialConnection &serial) {
                return read_device([&](std::span<std::uint8_t> b) { return serial.recv(b, reader_wait); },
                                   device_buffer_size, from_board_tx, stop, span, counters, OnReadFailure::End);
            },
            [&](const D2xxConnection &d2xx) {
                return read_device([&](std::span<std::uint8_t> b) { return d2xx.recv(b); }, device_buffer_size,
                                   from_board_tx, stop, span, counters, OnReadFailure::Persist);
            },
            [&](const D3xxConnection &d3xx) {
                return read_device([&](std::span<std::uint8_t> b) { return d3xx.recv(b); }, device_buffer_size,
                                   from_board_tx, stop, span, counters, OnReadFailure::Persist, true);
            },
        },
        connection.link());
}

} // namespace velk
