#pragma once
// A board on a serial port (a native port or a USB-serial adapter): 8 data bits, no parity, 1 stop bit,
// raw mode. Copies share the port, which closes when the last copy is dropped.
//
// Reads and writes never block on the port while holding its lock: they wait for readability or
// writability without it, then make one non-blocking call under it. They may wait, so call them from
// the pool for blocking work, never from a thread of the asynchronous runtime.
#include "connection/connection_error.hpp"
#include "connection/connection_info.hpp"
#include "connection/guarded_device.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/serial_port.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velk {

class SerialConnection {
  public:
    // How long `send` waits by default for the port to take more bytes before it gives up.
    static constexpr std::chrono::milliseconds default_write_wait{500};

    // Opens `port` at `baud_rate` with flow control off. Only a terminal device is opened: anything else
    // (a missing path, a file, a FIFO, a device that is not a terminal, a name with a NUL byte) is
    // `ConnectFailed` before any terminal setting is touched.
    static Result<SerialConnection, ConnectionError> open(const std::string &port, std::uint32_t baud_rate);

    // The settings last applied, without touching the port.
    SerialConnectionInfo info() const;

    Result<void, ConnectionError> set_baud_rate(std::uint32_t baud_rate);
    // The longest `send` waits for the port to take more bytes; the port itself is unchanged.
    void set_timeout(std::chrono::milliseconds write_wait);
    Result<void, ConnectionError> set_flow_control_rts_cts(bool enabled);
    Result<void, ConnectionError> clear_input_buffer();
    Result<void, ConnectionError> clear_output_buffer();

    // Writes every byte: what the port does not take at once is written as it drains, each wait for
    // room bounded by the write wait and the whole write by `deadline`. `Timeout` when the port stays
    // full, the write fails or the link was closed.
    Result<void, ConnectionError>
    send(std::span<const std::uint8_t> bytes,
         std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) const;
    // Ends every write that waits for room, now and later: the link is being let go, and a peer that
    // stopped reading must not hold its owner.
    void close() const { shared_->closed = true; }
    // Waits at most `wait` for bytes (without the lock), then reads what is there, at most
    // `buffer.size()` bytes; 0 when nothing came. `Dropped` when the far end hung up or the port failed.
    Result<std::size_t, ConnectionError> recv(std::span<std::uint8_t> buffer,
                                              std::chrono::milliseconds wait) const;

    const std::string &port() const { return port_; }
    std::string debug() const;

  private:
    // The setting, logged in its own span inside `parent` (empty: none).
    Result<void, ConnectionError> set_flow_control_rts_cts(bool enabled, std::string_view parent);

    struct Shared {
        Shared(boost::asio::any_io_executor executor, std::uint32_t baud_rate)
            : port(std::move(executor)), baud_rate(baud_rate) {}
        GuardedDevice<boost::asio::serial_port> port;
        int fd = -1; // the port's descriptor, for waiting on it without the lock
        std::atomic<std::uint32_t> baud_rate;
        std::atomic<bool> rts_cts_enabled{false};
        std::atomic<bool> closed{false};
        std::atomic<std::chrono::milliseconds> write_wait{default_write_wait};
    };

    SerialConnection(std::shared_ptr<Shared> shared, std::string port)
        : shared_(std::move(shared)), port_(std::move(port)) {}

    std::shared_ptr<Shared> shared_;
    std::string port_;
};

} // namespace velk
