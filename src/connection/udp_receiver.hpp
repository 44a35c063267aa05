#pragma once
// The receiving side of a UDP link: takes the board's datagrams in batches with one system call each,
// drops every datagram's header and hands the payloads on as one piece of the byte stream (events are
// cut from the stream, not from the datagrams, so the batch changes no package).
#include "common/bytes.hpp"
#include "connection/udp_connection.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velk {

struct UdpBatch {
    Bytes stream;                // the payloads in arrival order
    std::uint32_t malformed = 0; // datagrams of no more than a header: dropped
    // Datagrams the system dropped on this socket since it was opened because its buffer was full, as
    // of the last datagram received (nothing when the system does not say).
    std::optional<std::uint32_t> kernel_drops;
    int error = 0;               // the system's error when the receive failed; 0 otherwise
};

class UdpBatchReceiver {
  public:
    // Every datagram begins with a header of this many bytes, which is not part of the stream.
    static constexpr std::size_t header_size = 16;
    static constexpr unsigned batch_size = 64;

    explicit UdpBatchReceiver(const UdpConnection &link);

    // Waits at most `wait` for the socket, then takes what is there; an empty batch when nothing came.
    UdpBatch receive(std::chrono::milliseconds wait);

  private:
    const UdpConnection &link_;
    std::vector<std::uint8_t> storage_;
    std::array<iovec, batch_size> vectors_{};
    std::array<mmsghdr, batch_size> messages_{};
    // Room for the drop counter the system attaches to each datagram.
    static constexpr std::size_t control_size = CMSG_SPACE(sizeof(std::uint32_t));
    std::vector<std::uint8_t> controls_;
};

// Whether a receive error leaves the link usable: the board's port was closed for a moment, or the
// system ran short of buffers.
bool is_passing_receive_error(int error);

} // namespace velk
