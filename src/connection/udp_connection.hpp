#pragma once
// A board on the network: one UDP socket bound to the address the board sends to and connected to the
// board, so that a plain send reaches the board and only the board's datagrams arrive. Copies share the
// socket, which closes when the last copy is dropped; it is used without a lock, a reader receiving
// while the link's owner sends.
//
// The socket is a bare non-blocking descriptor that no runtime watches: its reader waits for it with the
// system's poll and receives in batches, and sends are plain non-blocking writes. Watched by a runtime,
// every arrival of board data would wake a runtime thread for nothing.
#include "common/bytes.hpp"
#include "common/file_descriptor.hpp"
#include "connection/connection_error.hpp"
#include "connection/connection_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velk {

class UdpConnection;

// The first step of opening a UDP link: a socket bound to the receiver address, not yet connected. The
// steps are apart so that the previous link can be dropped between them.
class BoundUdpSocket {
  public:
    // `ConnectFailed` when the address cannot be bound (in use, not local, not permitted).
    static Result<BoundUdpSocket, ConnectionFailure> bind(const boost::asio::ip::udp::endpoint &receiver);
    // `ConnectFailed` when the board's address cannot be connected to (another address family, for one).
    Result<UdpConnection, ConnectionFailure> connect(const boost::asio::ip::udp::endpoint &board) &&;

  private:
    explicit BoundUdpSocket(FileDescriptor socket) : socket_(std::move(socket)) {}
    FileDescriptor socket_;
};

class UdpConnection {
  public:
    // The largest datagram a reader must be ready for: datagrams are received whole, never cut.
    static constexpr std::size_t max_datagram_size = 65536;
    // Board data arrives in bursts faster than a reader drains them one by one; the kernel keeps this
    // much for the reader (or what it grants of it).
    static constexpr int requested_receive_buffer = 32 * 1024 * 1024;
    // How long a send waits for room in the socket's send buffer before it gives up.
    static constexpr std::chrono::milliseconds send_wait{500};

    // Sends `bytes` as one datagram; `Timeout` when the system refuses it, has no room in time or the
    // link was closed.
    boost::asio::awaitable<Result<void, ConnectionError>> send(std::span<const std::uint8_t> bytes) const;
    // Sends each command as one datagram, in order, many to a system call; none is begun past
    // `deadline`. Fails as `send` does, at the first command the system refuses (those before it sent).
    boost::asio::awaitable<Result<void, ConnectionError>> send_all(std::span<const Bytes> commands,
                                                                   std::chrono::steady_clock::time_point deadline) const;
    // Refuses every later send: the link is being let go.
    void close() const { shared_->closed = true; }
    // The board's and the receiver's addresses; `Other` when the system cannot tell them.
    Result<UdpConnectionInfo, ConnectionError> info() const;
    // The address the socket is bound to, when the system tells it.
    std::optional<boost::asio::ip::udp::endpoint> local_endpoint() const;

    // The socket's descriptor, for the reader's poll and batch receive; non-blocking.
    int native_handle() const { return shared_->socket.get(); }
    std::string debug() const;

  private:
    friend class BoundUdpSocket;
    struct Shared {
        explicit Shared(FileDescriptor socket) : socket(std::move(socket)) {}
        FileDescriptor socket;
        std::atomic<bool> closed{false};
    };
    explicit UdpConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

} // namespace velk
