/*
 * Turns one received buffer into stream bytes. The segment size comes from the control data of the
 * message, and splitting walks the buffer at that size, dropping each header and closing the gap
 * it leaves, so the payloads end up back to back.
 */
#include "connection/udp_segments.hpp"

#include <algorithm>
#include <cstring>

namespace velk {

std::size_t offload_segment_size(const msghdr &message) {
    if (message.msg_control == nullptr) return 0;
    for (const cmsghdr *control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr *>(&message), const_cast<cmsghdr *>(control))) {
        if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO &&
            control->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(control), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

SplitSegments split_segments(const std::uint8_t *after_header, std::size_t length, std::size_t segment_size,
                             std::uint8_t *to) {
    SplitSegments split;
    // A step of at least 1 keeps the loop advancing; an empty message passes once and counts as
    // one malformed datagram.
    const std::size_t step = segment_size == 0 ? std::max<std::size_t>(length, 1) : segment_size;
    // Segment k spans [k * step, its end) of the message; `after_header` is the message's byte 16.
    for (std::size_t first = 0; first < length || (length == 0 && split.datagrams == 0); first += step) {
        ++split.datagrams;
        const std::size_t last = std::min(first + step, length);
        if (last - first <= datagram_header_size) {
            ++split.malformed;
            continue;
        }
        const std::size_t payload = last - first - datagram_header_size;
        const std::uint8_t *from = after_header + first; // the payload of segment k begins 16 bytes on
        // Source and target can overlap, hence memmove. Split in place with 1016-byte segments,
        // the second payload moves from offset 1016 to 1000.
        if (from != to + split.bytes) std::memmove(to + split.bytes, from, payload);
        split.bytes += payload;
    }
    return split;
}

} // namespace velk
