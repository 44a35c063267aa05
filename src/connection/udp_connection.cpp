#include "connection/udp_connection.hpp"

#include "common/log_span.hpp"
#include "common/socket_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace velk {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Asks for the large receive buffer: beyond the system's limit where the process may override it,
// within the limit otherwise. Logs what the kernel granted, which is what bounds a burst.
void enlarge_receive_buffer(udp::socket &socket) {
    const int fd = socket.native_handle();
    const int requested = UdpConnection::requested_receive_buffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &requested, sizeof requested) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested);
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0) {
        server_logger().info("UDP receive buffer: asked for {} bytes, the kernel granted {}", requested, granted);
    }
}

} // namespace

Result<BoundUdpSocket, ConnectionError> BoundUdpSocket::bind(asio::any_io_executor executor,
                                                             const udp::endpoint &receiver) {
    udp::socket socket(std::move(executor));
    boost::system::error_code error;
    socket.open(receiver.protocol(), error);
    if (error) return fail(ConnectionError::ConnectFailed);
    enlarge_receive_buffer(socket);
    socket.non_blocking(true, error);
    if (!error) socket.bind(receiver, error);
    if (error) return fail(ConnectionError::ConnectFailed);
    return BoundUdpSocket(std::move(socket));
}

Result<UdpConnection, ConnectionError> BoundUdpSocket::connect(const udp::endpoint &board) && {
    boost::system::error_code error;
    socket_.connect(board, error);
    if (error) return fail(ConnectionError::ConnectFailed);
    // Once connected the system delivers the board's datagrams alone; whatever anyone sent to the bound
    // address before is still queued and is let go here, so that it never reaches the recording.
    std::uint8_t discarded[64];
    while (::recv(socket_.native_handle(), discarded, sizeof discarded, MSG_DONTWAIT) >= 0) {
    }
    return UdpConnection(std::make_shared<udp::socket>(std::move(socket_)));
}

asio::awaitable<Result<void, ConnectionError>>
UdpConnection::send(std::span<const std::uint8_t> bytes) const {
    using namespace asio::experimental::awaitable_operators;
    const auto socket = socket_; // the socket outlives this send even if every other copy is dropped
    for (;;) {
        boost::system::error_code error;
        socket->send(asio::buffer(bytes.data(), bytes.size()), 0, error);
        if (!error) co_return Result<void, ConnectionError>{};
        if (error != asio::error::would_block) co_return fail(ConnectionError::Timeout);
        asio::steady_timer timer(socket->get_executor(), send_wait);
        auto ready =
            co_await (socket->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ready.index() != 0) co_return fail(ConnectionError::Timeout);
    }
}

Result<UdpConnectionInfo, ConnectionError> UdpConnection::info() const {
    boost::system::error_code error;
    const auto local = socket_->local_endpoint(error);
    if (error) return fail(ConnectionError::Other);
    const auto peer = socket_->remote_endpoint(error);
    if (error) return fail(ConnectionError::Other);
    return UdpConnectionInfo{peer.address().to_string(), peer.port(), local.address().to_string(),
                             local.port()};
}

std::string UdpConnection::debug() const {
    boost::system::error_code local_error, peer_error;
    const auto local = socket_->local_endpoint(local_error);
    const auto peer = socket_->remote_endpoint(peer_error);
    return fmt::format("UdpSocket {{ fd: {}, local: {}, peer: {} }}", socket_->native_handle(),
                       local_error ? "?" : address_text(local), peer_error ? "?" : address_text(peer));
}

} // namespace velk
