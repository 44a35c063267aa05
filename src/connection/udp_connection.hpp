#pragma once
// A board on the network: one UDP socket bound to the address the board sends to and connected to the
// board, so that a plain send reaches the board and only the board's datagrams arrive. Copies share the
// socket, which closes when the last copy is dropped; it is used without a lock, a reader receiving
// while others send.
#include "connection/connection_error.hpp"
#include "connection/connection_info.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    explicit BoundUdpSocket(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
    boost::asio::ip::udp::socket socket_;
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

    // Sends `bytes` as one datagram; `Timeout` when the system refuses it or has no room in time.
    boost::asio::awaitable<Result<void, ConnectionError>> send(std::span<const std::uint8_t> bytes) const;
    // The board's and the receiver's addresses; `Other` when the system cannot tell them.
    Result<UdpConnectionInfo, ConnectionError> info() const;

    // The shared socket, for the reader: wait for readability on it and receive with the system's batch
    // receive on its native handle (it is non-blocking). No runtime watches it: its asynchronous
    // operations never complete.
    boost::asio::ip::udp::socket &socket() const { return *socket_; }
    std::string debug() const;

  private:
    friend class BoundUdpSocket;
    explicit UdpConnection(std::shared_ptr<boost::asio::ip::udp::socket> socket)
        : socket_(std::move(socket)) {}
    std::shared_ptr<boost::asio::ip::udp::socket> socket_;
};

} // namespace velk
