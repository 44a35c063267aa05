#include "connection/udp_connection.hpp"

#include "common/log_span.hpp"
#include "common/socket_address.hpp"
#include "connection/unwatched_context.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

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

// Asks the system to hand the board's datagrams over many at a time where it can (receive offload): a
// board at full rate then costs one receive per few dozen datagrams rather than one each, and the system
// need not split what a network card joined. Where the system has no such offload, nothing changes.
void ask_for_receive_offload(udp::socket &socket) {
    const int on = 1;
    const bool offered = ::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    server_logger().info("UDP receive offload: {}", offered ? "on" : "not offered by the system");
}

// While the send buffer is full a send is retried this often, within `UdpConnection::send_wait`.
constexpr std::chrono::milliseconds send_retry{1};

} // namespace

Result<BoundUdpSocket, ConnectionError> BoundUdpSocket::bind(const udp::endpoint &receiver) {
    udp::socket socket(unwatched_context());
    boost::system::error_code error;
    socket.open(receiver.protocol(), error);
    if (error) return fail(ConnectionError::ConnectFailed);
    enlarge_receive_buffer(socket);
    ask_for_receive_offload(socket);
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
    const auto socket = socket_; // the socket outlives this send even if every other copy is dropped
    const auto until = std::chrono::steady_clock::now() + send_wait;
    for (;;) {
        boost::system::error_code error;
        socket->send(asio::buffer(bytes.data(), bytes.size()), 0, error);
        if (!error) co_return Result<void, ConnectionError>{};
        if (error != asio::error::would_block || std::chrono::steady_clock::now() >= until) {
            co_return fail(ConnectionError::Timeout);
        }
        // A full send buffer empties within microseconds on a live link; no runtime watches this socket
        // (see unwatched_context.hpp), so the send looks again shortly.
        asio::steady_timer pause(co_await asio::this_coro::executor, send_retry);
        co_await pause.async_wait(asio::use_awaitable);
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
