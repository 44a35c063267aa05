#pragma once
// A board behind a USB 3.0 FIFO bridge chip, driven through the D3XX vendor library. This platform does
// not support such devices: opening one is always refused and the library is never loaded, so no
// D3xxConnection comes into existence here. The operations exist for the links other platforms open;
// each reports its own failure member, as every call into an unloaded library fails.
#include "connection/connection_error.hpp"
#include "connection/connection_info.hpp"
#include "connection/guarded_device.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velk {

class D3xxConnection {
  public:
    static constexpr std::uint8_t write_pipe = 0x02; // host to board
    static constexpr std::uint8_t read_pipe = 0x82;  // board to host

    // Refused on this platform: logs why and fails with `ConnectFailed`.
    static Result<D3xxConnection, ConnectionError> open(const std::string &serial_number);
    // `open`, tried again after 30 ms, 60 ms, 90 ms, ... until `timeout` has passed; the first failure
    // when no attempt succeeds. The waits are timers on the calling coroutine's executor.
    static boost::asio::awaitable<Result<D3xxConnection, ConnectionError>>
    open_with_timeout(std::string serial_number, std::chrono::milliseconds timeout);

    Result<void, ConnectionError> send(std::span<const std::uint8_t> bytes) const; // `Timeout`
    Result<void, ConnectionError> set_timeouts(std::chrono::nanoseconds read,
                                               std::chrono::nanoseconds write);      // `ConfigureFailed`
    Result<D3xxConnectionInfo, ConnectionError> info() const;                        // `Other`
    Result<std::size_t, ConnectionError> recv(std::span<std::uint8_t> buffer) const; // `Dropped`

    const std::string &serial_number() const { return serial_number_; }
    std::string debug() const;

  private:
    struct Device {
        void *handle = nullptr;
    };
    D3xxConnection(std::shared_ptr<GuardedDevice<Device>> inner, std::string serial_number)
        : inner_(std::move(inner)), serial_number_(std::move(serial_number)) {}

    std::shared_ptr<GuardedDevice<Device>> inner_;
    std::string serial_number_;
};

} // namespace velk
