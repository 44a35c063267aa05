#pragma once
// The receiving side of a UDP link: takes the board's datagrams in batches with one system call each,
// drops every datagram's header and hands the payloads on as one piece of the byte stream (events are
// cut from the stream, not from the datagrams, so the batch changes no package).
//
// The payloads are received straight into their place in a pooled buffer: each datagram is given a slot
// as large as the latest datagrams were, so that datagrams of one size (what a board sends at full rate)
// land back to back and the batch is handed on as it was received, without a copy. A shorter datagram
// leaves a gap that is closed in place; a longer one spills into a spare area and its batch is assembled
// once, after which the slots are made that large.
#include "common/buffer_pool.hpp"
#include "common/byte_slice.hpp"
#include "connection/udp_connection.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace velk {

struct UdpBatch {
    ByteSlice stream;            // the payloads in arrival order
    std::uint32_t datagrams = 0; // received, malformed ones included
    std::uint32_t malformed = 0; // datagrams of no more than a header: dropped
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

    // Datagrams the system dropped on this socket since it was opened because its buffer was full;
    // nothing when the system does not say. One system call: asked now and then, not per datagram.
    std::optional<std::uint32_t> kernel_drops() const;
    // The socket's receive buffer as the system granted it, in the system's accounting of datagrams.
    std::size_t receive_buffer() const { return receive_buffer_; }

  private:
    static constexpr std::size_t max_payload = UdpConnection::max_datagram_size - header_size;

    void aim(std::uint8_t *slots);
    ByteSlice assemble(const std::shared_ptr<Bytes> &received, unsigned count);

    const UdpConnection &link_;
    std::shared_ptr<BufferPool> pool_;
    std::size_t receive_buffer_ = 0;
    std::size_t slot_;            // room for one payload in the batch buffer
    std::array<std::uint8_t, header_size> header_{};
    Bytes spill_;                 // the part of each payload beyond its slot
    std::array<std::array<iovec, 3>, batch_size> vectors_{};
    std::array<mmsghdr, batch_size> messages_{};
};

// Whether a receive error leaves the link usable: the board's port was closed for a moment, or the
// system ran short of buffers.
bool is_passing_receive_error(int error);

} // namespace velk
