#include "connection/udp_receiver.hpp"

#include <linux/sock_diag.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace velk {

namespace {

// A first guess at the board's datagrams; the slots follow what actually arrives.
constexpr std::size_t first_slot = 1024;
// Buffers kept for reuse: enough for the batches between the reader and the disk at full rate.
constexpr std::size_t pooled_bytes = 32u << 20;

// The bytes of a received buffer after its first header: what lies in its slot and spill.
std::size_t payload_of(const mmsghdr &message) {
    return message.msg_len > UdpBatchReceiver::header_size ? message.msg_len - UdpBatchReceiver::header_size : 0;
}

void add(SplitSegments &total, const SplitSegments &one) {
    total.bytes += one.bytes;
    total.datagrams += one.datagrams;
    total.malformed += one.malformed;
}

} // namespace

UdpBatchReceiver::UdpBatchReceiver(const UdpConnection &link)
    : link_(link), pool_(std::make_shared<BufferPool>(pooled_bytes)), slot_(first_slot),
      headers_(batch_size * max_placed_segments * header_size), spill_(batch_size * max_payload),
      vectors_(batch_size * buffer_vectors) {
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(link_.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted > 0) {
        receive_buffer_ = static_cast<std::size_t>(granted);
    }
}

std::size_t UdpBatchReceiver::buffer_room() const {
    return segment_ == 0 ? slot_ : segments_ * (segment_ - header_size);
}

unsigned UdpBatchReceiver::receivable() const {
    return static_cast<unsigned>(std::clamp<std::size_t>(region_size / 8 / buffer_room(), 1, batch_size));
}

void UdpBatchReceiver::make_room(std::size_t bytes) {
    if (region_ && region_->size() - cursor_ >= bytes) return;
    region_ = pool_->take(std::max(region_size, bytes));
    cursor_ = 0;
}

// One datagram a buffer: header, slot, spill. Segments: for each placed one its header and its payload
// place, then the spill; the places of one buffer's payloads follow each other.
void UdpBatchReceiver::aim(std::uint8_t *places, unsigned count) {
    const std::size_t room = buffer_room();
    for (unsigned i = 0; i < count; ++i) {
        iovec *vectors = vectors_.data() + i * buffer_vectors;
        std::size_t used = 0;
        std::size_t taken = 0; // bytes of the buffer the vectors before the spill take
        if (segment_ == 0) {
            vectors[used++] = {header_.data(), header_size};
            vectors[used++] = {places + i * room, slot_};
            taken = header_size + slot_;
        } else {
            const std::size_t payload = segment_ - header_size;
            for (std::size_t k = 0; k < segments_; ++k) {
                vectors[used++] = {headers_.data() + (i * max_placed_segments + k) * header_size, header_size};
                vectors[used++] = {places + i * room + k * payload, payload};
            }
            taken = segments_ * segment_;
        }
        vectors[used++] = {spill_.data() + i * max_payload,
                           taken < UdpConnection::max_datagram_size ? UdpConnection::max_datagram_size - taken : 0};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = vectors;
        messages_[i].msg_hdr.msg_iovlen = used;
        messages_[i].msg_hdr.msg_control = controls_[i].bytes;
        messages_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
    }
}

bool UdpBatchReceiver::in_place(unsigned i) const {
    const std::size_t length = messages_[i].msg_len;
    if (segment_ == 0) return payload_of(messages_[i]) <= slot_;
    const std::size_t size = segment_sizes_[i];
    return (size == segment_ || (size == 0 && length <= segment_)) && length <= segments_ * segment_;
}

UdpBatch UdpBatchReceiver::receive(std::chrono::milliseconds wait) {
    const int fd = link_.socket().native_handle();
    UdpBatch batch;
    const unsigned room = receivable();
    make_room(room * buffer_room());
    aim(region_->data() + cursor_, room);
    int got = ::recvmmsg(fd, messages_.data(), room, MSG_DONTWAIT, nullptr);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return batch;
        got = ::recvmmsg(fd, messages_.data(), room, MSG_DONTWAIT, nullptr);
    }
    if (got < 0) {
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) batch.error = error;
        return batch;
    }
    const auto count = static_cast<unsigned>(got);
    batch.packets = count;
    batch.full = count == room;
    bool all_in_place = true;
    for (unsigned i = 0; i < count; ++i) {
        segment_sizes_[i] = offload_segment_size(messages_[i].msg_hdr);
        all_in_place = all_in_place && in_place(i);
    }
    const SplitSegments split = all_in_place ? take_in_place(count) : assemble(count);
    follow(count, batch.full);
    batch.datagrams = split.datagrams;
    batch.malformed = split.malformed;
    datagrams_since_ += split.datagrams;
    packets_since_ += count;
    batch.stream = ByteSlice(region_, cursor_, split.bytes);
    cursor_ += split.bytes;
    return batch;
}

// Buffers that fill their room exactly are already back to back; a shorter one leaves a gap to close,
// and one received as a datagram a buffer that holds segments has their headers taken out.
SplitSegments UdpBatchReceiver::take_in_place(unsigned count) {
    const std::size_t room = buffer_room();
    std::uint8_t *places = region_->data() + cursor_;
    SplitSegments split;
    for (unsigned i = 0; i < count; ++i) {
        std::uint8_t *to = places + split.bytes;
        const std::uint8_t *from = places + i * room;
        SplitSegments one;
        if (segment_ == 0) {
            one = split_segments(from, messages_[i].msg_len, segment_sizes_[i], to);
        } else {
            one = measure_segments(messages_[i].msg_len, segment_sizes_[i]);
            if (from != to && one.bytes > 0) std::memmove(to, from, one.bytes);
        }
        add(split, one);
    }
    return split;
}

// The buffers of a batch in which some spilt beyond their room: each buffer joined from its pieces, then
// its datagrams' payloads put at the cursor (in a new region if this one has no room for them): the
// bytes at the cursor are the places they came from.
SplitSegments UdpBatchReceiver::assemble(unsigned count) {
    std::size_t total = 0;
    for (unsigned i = 0; i < count; ++i) total += messages_[i].msg_len;
    joined_.resize(total);
    std::size_t end = 0;
    for (unsigned i = 0; i < count; ++i) {
        joined_at_[i] = end;
        std::size_t left = messages_[i].msg_len;
        for (std::size_t v = 0; left > 0 && v < messages_[i].msg_hdr.msg_iovlen; ++v) {
            const iovec &piece = messages_[i].msg_hdr.msg_iov[v];
            const std::size_t bytes = std::min(left, piece.iov_len);
            std::memcpy(joined_.data() + end, piece.iov_base, bytes);
            end += bytes;
            left -= bytes;
        }
    }
    make_room(total);
    SplitSegments split;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t after_header = std::min<std::size_t>(messages_[i].msg_len, header_size);
        const auto one = split_segments(joined_.data() + joined_at_[i] + after_header, messages_[i].msg_len,
                                        segment_sizes_[i], region_->data() + cursor_ + split.bytes);
        add(split, one);
    }
    return split;
}

// Lays the next batch out for what this one brought. Buffers of segments: places for the latest
// segment size, as many as the most segments a buffer held (more as soon as one held more; fewer when a
// full batch shows the board sends fewer). Plain datagrams alone in a full batch: back to slots, as
// large as the largest datagram (larger as soon as one was).
void UdpBatchReceiver::follow(unsigned count, bool full) {
    std::size_t largest = 0, size = 0, most = 0;
    for (unsigned i = 0; i < count; ++i) {
        largest = std::max(largest, payload_of(messages_[i]));
        if (segment_sizes_[i] > header_size) {
            size = segment_sizes_[i];
            most = std::max(most, (static_cast<std::size_t>(messages_[i].msg_len) + size - 1) / size);
        }
    }
    most = std::min(most, max_placed_segments);
    if (size != 0) {
        if (size != segment_ || most > segments_ || full) segments_ = most;
        segment_ = size;
    } else if (segment_ != 0 && full) {
        segment_ = 0;
        slot_ = std::max<std::size_t>(largest, 1);
    } else if (segment_ == 0 && (largest > slot_ || (full && largest > 0))) {
        slot_ = largest;
    }
}

std::optional<std::uint64_t> UdpBatchReceiver::kernel_drops() {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(link_.socket().native_handle(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) {
        return std::nullopt;
    }
    const std::uint32_t buffers = memory[SK_MEMINFO_DROPS] - dropped_buffers_;
    dropped_buffers_ = memory[SK_MEMINFO_DROPS];
    // Without offload every buffer is one datagram and the count is exact.
    const double per_buffer = packets_since_ > 0 ? double(datagrams_since_) / double(packets_since_) : 1.0;
    dropped_datagrams_ += static_cast<std::uint64_t>(std::llround(buffers * std::max(per_buffer, 1.0)));
    datagrams_since_ = 0;
    packets_since_ = 0;
    return dropped_datagrams_;
}

bool is_passing_receive_error(int error) { return error == ECONNREFUSED || error == ENOBUFS; }

} // namespace velk
