#include "workers/board_readers.hpp"

#include "common/log_span.hpp"
#include "common/log_throttle.hpp"
#include "common/overloaded.hpp"
#include "connection/udp_receiver.hpp"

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

// Reads datagrams in batches, waiting only for the socket and at most `reader_wait` at a time, so that a
// stop is seen promptly. A stray datagram too short to carry data is dropped and counted, never the end
// of the recording.
void read_udp(const UdpConnection &udp, const Sender<Bytes> &out, const std::atomic<bool> &stop, const LogSpan &span,
              PipelineCounters &counters) {
    UdpBatchReceiver receiver(udp);
    LogThrottle malformed_log, passing_error_log;
    std::uint64_t malformed_total = 0;
    const std::uint64_t earlier_kernel_drops = counters.kernel_receive_drops.load();
    for (;;) {
        if (stop) {
            span.debug("Received disconnect request; aborting...");
            break;
        }
        auto batch = receiver.receive(reader_wait);
        if (batch.error != 0) {
            if (!is_passing_receive_error(batch.error)) {
                const auto text = fmt::format("Error receiving data from the socket; aborting. Error: {}",
                                              std::strerror(batch.error));
                span.error("{}", text);
                counters.record_error(PipelineStage::Reader, text);
                break;
            }
            if (auto left_out = passing_error_log.admit()) {
                span.warn("Error receiving data from the socket; going on. Error: {}{}", std::strerror(batch.error),
                          left_out_text(*left_out, "errors"));
            }
            pause_unless_stopped(stop, reader_pause);
            continue;
        }
        if (batch.kernel_drops) counters.kernel_receive_drops = earlier_kernel_drops + *batch.kernel_drops;
        if (batch.malformed > 0) {
            malformed_total += batch.malformed;
            counters.malformed_datagrams.fetch_add(batch.malformed, std::memory_order_relaxed);
            if (auto left_out = malformed_log.admit(batch.malformed)) {
                span.error("Return package is malformed, check IP address and/or firmware.{}",
                           left_out_text(*left_out, "malformed datagrams"));
                counters.record_error(PipelineStage::Reader, "Return package is malformed, check IP address and/or firmware.");
            }
        }
        if (!batch.stream.empty() && !out.send(std::move(batch.stream))) {
            span.debug("Output channel dropped; aborting...");
            break;
        }
    }
    if (malformed_total > 0) span.warn("Dropped {} malformed datagrams while connected", malformed_total);
}

// The loop of the device kinds: `read` fills the buffer and gives the count, 0 for nothing; a failure
// is a hang-up or a device error, after which the reader pauses and reads again.
template <class Read>
void read_device(Read read, std::size_t buffer_size, const Sender<Bytes> &out, const std::atomic<bool> &stop,
                 const LogSpan &span, PipelineCounters &counters, bool skip_keep_alive_word = false) {
    std::vector<std::uint8_t> buffer(buffer_size, 0);
    bool failing = false;
    for (;;) {
        if (stop) {
            span.debug("Received disconnect request; aborting...");
            return;
        }
        auto got = read(std::span<std::uint8_t>(buffer));
        if (!got) {
            if (!failing) {
                span.debug("Device read failed: {}", display(got.error()));
                counters.record_error(PipelineStage::Reader, fmt::format("Device read failed: {}", display(got.error())));
            }
            failing = true;
            pause_unless_stopped(stop, reader_pause);
            continue;
        }
        failing = false;
        const std::size_t count = *got;
        if (count == 0) continue;
        if (skip_keep_alive_word && (count == 1 || (count == 2 && buffer[0] == 0xFA && buffer[1] == 0xCE))) continue;
        if (!out.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count)))) {
            span.debug("Output channel dropped; aborting...");
            return;
        }
    }
}

constexpr std::size_t device_buffer_size = 4096;

} // namespace

void run_reader_impl(const Connection &connection, const Sender<Bytes> &from_board_tx, const std::atomic<bool> &stop,
                     PipelineCounters &counters) {
    const LogSpan span(server_logger(), "run_reader_impl", {{"connection", connection.debug()}});
    span.debug("Running connection reader");
    std::visit(Overloaded{
                   [&](const UdpConnection &udp) { read_udp(udp, from_board_tx, stop, span, counters); },
                   [&](const SerialConnection &serial) {
                       read_device([&](std::span<std::uint8_t> b) { return serial.recv(b, reader_wait); },
                                   device_buffer_size, from_board_tx, stop, span, counters);
                   },
                   [&](const D2xxConnection &d2xx) {
                       read_device([&](std::span<std::uint8_t> b) { return d2xx.recv(b); }, device_buffer_size,
                                   from_board_tx, stop, span, counters);
                   },
                   [&](const D3xxConnection &d3xx) {
                       read_device([&](std::span<std::uint8_t> b) { return d3xx.recv(b); }, device_buffer_size,
                                   from_board_tx, stop, span, counters, true);
                   },
               },
               connection.link());
}

} // namespace velk
