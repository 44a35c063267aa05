#pragma once
// Receive offload: the system may hand the board's datagrams to the reader several at a time, as one
// buffer of segments of one size (the last may be shorter), saying the size in a control message of the
// receive. Each segment is a datagram of its own, header and all; without the control message the
// buffer is one datagram.
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// The socket options of segmented sends and of receive offload, where the system headers predate them
// (the kernel's numbers, which do not change).
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace velk {

// Every datagram begins with a header of this many bytes, which is not part of the stream.
constexpr std::size_t datagram_header_size = 16;
// Room for the control message a receive may carry.
constexpr std::size_t offload_control_size = CMSG_SPACE(sizeof(int));

// The segment size the control data of a received message reports; 0 when the message is one datagram.
std::size_t offload_segment_size(const msghdr &message);

struct SplitSegments {
    std::size_t bytes = 0;       // payload bytes moved
    std::uint32_t datagrams = 0; // segments, malformed ones included
    std::uint32_t malformed = 0; // segments of no more than a header: dropped
};

// A received message of `length` bytes in all, held from its first datagram's payload on (its first
// header is elsewhere) at `after_header`: moves the payload of each datagram of `segment_size` bytes
// (0: the message is one datagram) to `to`, back to back, without their headers. `to` may be
// `after_header` or before it.
SplitSegments split_segments(const std::uint8_t *after_header, std::size_t length, std::size_t segment_size,
                             std::uint8_t *to);

} // namespace velk
