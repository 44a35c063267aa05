#pragma once
// The open board link of any kind, as the connection worker owns it (its controller and its reader hold
// copies): every copy refers to the same socket or device, which closes when the last copy is dropped.
#include "connection/connection_error.hpp"
#include "connection/connection_info.hpp"
#include "connection/d2xx_connection.hpp"
#include "connection/d3xx_connection.hpp"
#include "connection/serial_connection.hpp"
#include "connection/udp_connection.hpp"

#include "common/bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <variant>

namespace velk {

// Settings of a device link, applied in the order of the fields; an empty field leaves its setting as it
// is, and a setting the link's kind does not have is passed over (a UDP link has none).
struct DeviceSettings {
    std::optional<std::uint32_t> baud_rate;              // serial, D2XX
    std::optional<std::chrono::milliseconds> write_wait; // serial
    // The read and the write time-out: D2XX, D3XX.
    std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> timeouts;
    std::optional<bool> rts_cts; // serial, D2XX

    bool empty() const { return !baud_rate && !write_wait && !timeouts && !rts_cts; }
};

class Connection {
  public:
    // In the order of the kind names "udp", "serial", "d2xx", "d3xx".
    using Link = std::variant<UdpConnection, SerialConnection, D2xxConnection, D3xxConnection>;

    template <class Kind>
        requires std::constructible_from<Link, Kind>
    Connection(Kind link) : link_(std::move(link)) {}

    const Link &link() const { return link_; }
    std::string_view kind_name() const;
    // The kind followed by its link's debug form in parentheses: "Udp(...)".
    std::string debug() const;

    using Deadline = std::chrono::steady_clock::time_point;
    // Writes all of `bytes` to the board, giving up at `deadline` where the kind can wait that long. A
    // UDP link sends one datagram on the runtime; the device kinds write on `device_threads`, since
    // their writes wait for the device.
    boost::asio::awaitable<Result<void, ConnectionError>> send(std::span<const std::uint8_t> bytes, Deadline deadline,
                                                               boost::asio::thread_pool &device_threads) const;
    // Without a deadline of its own: only the kind's own write waits bound it.
    boost::asio::awaitable<Result<void, ConnectionError>> send(std::span<const std::uint8_t> bytes,
                                                               boost::asio::thread_pool &device_threads) const {
        return send(bytes, Deadline::max(), device_threads);
    }
    // Writes each of `commands` whole, in order, stopping at the first that fails; none is begun past
    // `deadline` or once the link is closed. A UDP link sends one datagram per command, many to a system
    // call, on the runtime; the device kinds write them all in one turn of `device_threads`.
    boost::asio::awaitable<Result<void, ConnectionError>> send_all(std::span<const Bytes> commands, Deadline deadline,
                                                                   boost::asio::thread_pool &device_threads) const;
    // Ends the writes that wait on the link and refuses later ones: the link is being let go.
    void close() const;
    bool closed() const { return closed_->load(); }

    // Applies `settings` to the device; blocking. The first setting the device refuses ends the run,
    // leaving those before it in force.
    Result<void, ConnectionError> configure(const DeviceSettings &settings) const;
    // Empties the device's input and output buffers; blocking. Nothing to do for a UDP or D3XX link.
    Result<void, ConnectionError> clear_buffers() const;

    // The description of the link. Only a UDP link can fail (`Other`, its addresses unreadable), and a
    // D3XX link, which cannot be opened on this platform.
    Result<ConnectionInfo, ConnectionError> info() const;

  private:
    Link link_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace velk
