#pragma once
// The receiving side of a UDP link: takes the board's datagrams in batches with one system call each,
// drops every datagram's header and hands the payloads on as one piece of the byte stream (events are
// cut from the stream, not from the datagrams, so the batch changes no package). Where the socket has
// receive offload, a received buffer may hold several datagrams as segments (udp_segments.hpp): each is
// taken as a datagram of its own.
//
// The payloads are received straight into their place in a region of a few megabytes from a pool, batch
// after batch back to back: each datagram is given a slot as large as the latest datagrams were, so that
// datagrams of one size (what a board sends at full rate) land back to back and the batch is handed on
// as it was received, without a copy. A shorter datagram leaves a gap that is closed in place; a longer
// one spills into a spare area and its batch is assembled once, after which the slots are made that
// large. The next batch begins where this one ended, so a batch of one small datagram takes as much of
// a region as it holds: whatever still holds a piece of the stream (an event waiting to be stored) keeps
// about its own bytes alive, not a buffer sized for a whole batch.
//
// A datagram from anyone but the board is let go: the system delivers the board's alone once the socket
// is connected, but one it took in just before may still reach the queue after connecting emptied it.
#include "common/buffer_pool.hpp"
#include "common/byte_slice.hpp"
#include "connection/udp_connection.hpp"
#include "connection/udp_segments.hpp"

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
    std::uint32_t packets = 0;   // buffers the system handed over: a datagram, or several as segments
    std::uint32_t malformed = 0; // datagrams of no more than a header: dropped
    std::uint32_t foreign = 0;   // buffers from another sender than the board: dropped
    bool full = false;           // as many datagrams as one receive takes: more may be waiting
    int error = 0;               // the system's error when the receive failed; 0 otherwise
};

class UdpBatchReceiver {
  public:
    // Every datagram begins with a header of this many bytes, which is not part of the stream.
    static constexpr std::size_t header_size = datagram_header_size;
    static constexpr unsigned batch_size = 64;
    // The regions the batches are received into.
    static constexpr std::size_t region_size = std::size_t(4) << 20;

    explicit UdpBatchReceiver(const UdpConnection &link);

    // Waits at most `wait` for the socket, then takes what is there; an empty batch when nothing came.
    UdpBatch receive(std::chrono::milliseconds wait);

    // Datagrams the system dropped on this socket since it was opened because its buffer was full;
    // nothing when the system does not say. One system call: asked now and then, not per datagram. The
    // system counts the buffers it dropped; with offload one held several datagrams, as many as the
    // buffers received since the last look held on average.
    std::optional<std::uint64_t> kernel_drops();
    // The socket's receive buffer as the system granted it, in the system's accounting of datagrams.
    std::size_t receive_buffer() const { return receive_buffer_; }

  private:
    static constexpr std::size_t max_payload = UdpConnection::max_datagram_size - header_size;

    // How many datagrams the next receive takes: no more than an eighth of a region's slots, so that the
    // end of a region too short for a batch wastes little of it.
    unsigned receivable() const;
    // A region with room for `bytes` at `cursor_`.
    void make_room(std::size_t bytes);
    void aim(std::uint8_t *slots, unsigned count);
    SplitSegments assemble(unsigned count);
    // Whether the buffer of message `i` came from the board.
    bool from_board(unsigned i) const;

    const UdpConnection &link_;
    std::shared_ptr<BufferPool> pool_;
    std::shared_ptr<Bytes> region_;
    std::size_t cursor_ = 0;      // where the next batch goes in the region
    std::size_t receive_buffer_ = 0;
    std::size_t slot_;            // room for one payload in the batch buffer
    std::array<std::uint8_t, header_size> header_{};
    Bytes spill_;                 // the part of each payload beyond its slot
    Bytes joined_;                // a batch with spilt payloads, assembled
    std::array<std::size_t, batch_size> joined_at_{};
    // The system's count of dropped buffers at the last look, and what it came to in datagrams.
    std::uint32_t dropped_buffers_ = 0;
    std::uint64_t dropped_datagrams_ = 0;
    std::uint64_t datagrams_since_ = 0, packets_since_ = 0;
    std::array<std::array<iovec, 3>, batch_size> vectors_{};
    struct alignas(cmsghdr) Control {
        std::uint8_t bytes[offload_control_size];
    };
    std::array<Control, batch_size> controls_{};
    std::array<mmsghdr, batch_size> messages_{};
    std::array<sockaddr_storage, batch_size> senders_{};
    std::optional<sockaddr_storage> board_; // none when the system does not say
};

// Whether a receive error leaves the link usable: the board's port was closed for a moment, or the
// system ran short of buffers.
bool is_passing_receive_error(int error);

} // namespace velk
