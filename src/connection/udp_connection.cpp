#include "connection/udp_connection.hpp"

#include "common/log_span.hpp"
#include "common/socket_address.hpp"
#include "connection/udp_segments.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace velk {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Asks for the large receive buffer: beyond the system's limit where the process may override it,
// within the limit otherwise. Logs what the kernel granted, which is what bounds a burst.
void enlarge_receive_buffer(int fd) {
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

// The address the system reports through `query` (getsockname or getpeername), when it reports one.
template <class Query> std::optional<udp::endpoint> endpoint_of(int fd, Query query) {
    udp::endpoint endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    if (query(fd, endpoint.data(), &length) != 0) return std::nullopt;
    endpoint.resize(length);
    return endpoint;
}

std::optional<udp::endpoint> peer_endpoint(int fd) { return endpoint_of(fd, ::getpeername); }

// `ConnectFailed` with the system's reason, since the member alone cannot tell an address in use from one
// this host does not have. The reason is logged too: the link's owner answers with the member alone.
ConnectionFailure refused(std::string_view role, const udp::endpoint &address, int error) {
    std::string reason = std::string(role) + " " + address_text(address) + ": " + std::strerror(error) + " (os error " +
                         std::to_string(error) + ")";
    server_logger().info("udp_open: not done: {}", reason);
    return {ConnectionError::ConnectFailed, std::move(reason)};
}

// Asks the system to hand the board's datagrams over many at a time where it can (receive offload): a
// board at full rate then costs one receive per few dozen datagrams rather than one each, and the system
// need not split what a network card joined. Where the system has no such offload, nothing changes.
void ask_for_receive_offload(int fd) {
    const int on = 1;
    const bool offered = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    server_logger().info("UDP receive offload: {}", offered ? "on" : "not offered by the system");
}

// While the send buffer is full a send is retried this often, within `UdpConnection::send_wait`.
constexpr std::chrono::milliseconds send_retry{1};

} // namespace

Result<BoundUdpSocket, ConnectionFailure> BoundUdpSocket::bind(const udp::endpoint &receiver) {
    FileDescriptor socket(::socket(receiver.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return fail(refused("receiver", receiver, errno));
    enlarge_receive_buffer(socket.get());
    ask_for_receive_offload(socket.get());
    if (::bind(socket.get(), receiver.data(), static_cast<socklen_t>(receiver.size())) != 0) {
        return fail(refused("receiver", receiver, errno));
    }
    return BoundUdpSocket(std::move(socket));
}

Result<UdpConnection, ConnectionFailure> BoundUdpSocket::connect(const udp::endpoint &board) && {
    if (::connect(socket_.get(), board.data(), static_cast<socklen_t>(board.size())) != 0) {
        return fail(refused("board", board, errno));
    }
    // Once connected the system delivers the board's datagrams alone; whatever anyone sent to the bound
    // address before is still queued and is let go here, so that it never reaches the recording.
    std::uint8_t discarded[64];
    while (::recv(socket_.get(), discarded, sizeof discarded, MSG_DONTWAIT) >= 0) {
    }
    return UdpConnection(std::make_shared<UdpConnection::Shared>(std::move(socket_)));
}

asio::awaitable<Result<void, ConnectionError>> UdpConnection::send(std::span<const std::uint8_t> bytes) const {
    const auto shared = shared_; // the socket outlives this send even if every other copy is dropped
    const auto until = std::chrono::steady_clock::now() + send_wait;
    for (;;) {
        if (shared->closed) co_return fail(ConnectionError::Timeout);
        if (::send(shared->socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            co_return Result<void, ConnectionError>{};
        }
        const int error = errno;
        if ((error != EAGAIN && error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= until) {
            co_return fail(ConnectionError::Timeout);
        }
        // A full send buffer empties within microseconds on a live link; no runtime watches this socket,
        // so the send looks again shortly.
        asio::steady_timer pause(co_await asio::this_coro::executor, send_retry);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<void, ConnectionError>> UdpConnection::send_all(std::span<const Bytes> commands,
                                                                       std::chrono::steady_clock::time_point deadline) const {
    constexpr std::size_t batch = 64;
    const auto shared = shared_; // the socket outlives this send even if every other copy is dropped
    std::array<iovec, batch> pieces{};
    std::array<mmsghdr, batch> messages{};
    auto until = std::chrono::steady_clock::now() + send_wait;
    while (!commands.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (shared->closed || now >= deadline) co_return fail(ConnectionError::Timeout);
        const std::size_t count = std::min(batch, commands.size());
        for (std::size_t i = 0; i < count; ++i) {
            pieces[i] = {const_cast<std::uint8_t *>(commands[i].data()), commands[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(shared->socket.get(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            commands = commands.subspan(static_cast<std::size_t>(sent));
            until = std::chrono::steady_clock::now() + send_wait;
            continue;
        }
        const int error = errno;
        if ((error != EAGAIN && error != EWOULDBLOCK && error != EINTR) || now >= until) co_return fail(ConnectionError::Timeout);
        // The send buffer is full: it empties within microseconds on a live link.
        asio::steady_timer pause(co_await asio::this_coro::executor, send_retry);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return Result<void, ConnectionError>{};
}

std::optional<udp::endpoint> UdpConnection::local_endpoint() const {
    return endpoint_of(shared_->socket.get(), ::getsockname);
}

Result<UdpConnectionInfo, ConnectionError> UdpConnection::info() const {
    const auto local = local_endpoint();
    if (!local) return fail(ConnectionError::Other);
    const auto peer = peer_endpoint(shared_->socket.get());
    if (!peer) return fail(ConnectionError::Other);
    return UdpConnectionInfo{peer->address().to_string(), peer->port(), local->address().to_string(), local->port()};
}

std::string UdpConnection::debug() const {
    const auto local = local_endpoint();
    const auto peer = peer_endpoint(shared_->socket.get());
    return fmt::format("UdpSocket {{ fd: {}, local: {}, peer: {} }}", shared_->socket.get(),
                       local ? address_text(*local) : "?", peer ? address_text(*peer) : "?");
}

} // namespace velk
