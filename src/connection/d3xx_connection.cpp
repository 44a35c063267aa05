#include "connection/d3xx_connection.hpp"

#include "common/log_span.hpp"

#include "common/log_text.hpp"
#include "connection/device_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace velk {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds retry_step{30};
} // namespace

Result<D3xxConnection, ConnectionError> D3xxConnection::open(const std::string &serial_number) {
    server_logger().error("D3XX connections are only supported on Windows");
    log_failure(fmt::format("new{{_serial={}}}", quoted_loggable(serial_number)),
                ConnectionError::ConnectFailed);
    return fail(ConnectionError::ConnectFailed);
}

asio::awaitable<Result<D3xxConnection, ConnectionError>>
D3xxConnection::open_with_timeout(std::string serial_number, std::chrono::milliseconds timeout) {
    // Attempts are due at fixed times from the start, however long each one takes.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    auto first = open(serial_number);
    if (first) co_return first;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = start;
    for (int attempt = 1;; ++attempt) {
        next += retry_step * attempt;
        if (next >= deadline) break;
        timer.expires_at(next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (auto again = open(serial_number)) co_return again;
    }
    // The time-out ends the last wait too, so that the call fails when it has passed and not earlier.
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    log_failure(fmt::format("new_with_timeout{{serial={}, timeout={}ms}}", quoted_loggable(serial_number),
                            timeout.count()),
                first.error());
    co_return first;
}

// No D3XX library is loaded on this platform, so no call below reaches a device: each operation reports
// the failure its library call gives.

Result<void, ConnectionError> D3xxConnection::send(std::span<const std::uint8_t>) const {
    return logged<void>("send", fail(ConnectionError::Timeout));
}

Result<void, ConnectionError> D3xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                           std::chrono::nanoseconds write) {
    return logged<void>(fmt::format("set_timeouts{{read={}ns, write={}ns}}", read.count(), write.count()),
                        fail(ConnectionError::ConfigureFailed));
}

Result<D3xxConnectionInfo, ConnectionError> D3xxConnection::info() const {
    return logged<D3xxConnectionInfo>("info", fail(ConnectionError::Other));
}

Result<std::size_t, ConnectionError> D3xxConnection::recv(std::span<std::uint8_t>) const {
    return fail(ConnectionError::Dropped);
}

std::string D3xxConnection::debug() const {
    return fmt::format("D3xxConnection {{ serial_number: {} }}", quoted_loggable(serial_number_));
}

Result<std::vector<DeviceListEntry>, ConnectionError> list_d3xx_devices() {
    log_failure("list_d3xx_devices", ConnectionError::ListDevicesFailed);
    return fail(ConnectionError::ListDevicesFailed);
}

} // namespace velk
