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

bool same_sender(const sockaddr_storage &one, const sockaddr_storage &other) {
    if (one.ss_family != other.ss_family) return false;
    if (one.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(one), &b = reinterpret_cast<const sockaddr_in &>(other);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (one.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(one), &b = reinterpret_cast<const sockaddr_in6 &>(other);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

void add(SplitSegments &total, const SplitSegments &one) {
    total.bytes += one.bytes;
    total.datagrams += one.datagrams;
    total.malformed += one.malformed;
}

} // namespace

UdpBatchReceiver::UdpBatchReceiver(const UdpConnection &link)
    : link_(link), pool_(std::make_shared<BufferPool>(pooled_bytes)), slot_(first_slot),
      spill_(batch_size * max_payload) {
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(link_.native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted > 0) {
        receive_buffer_ = static_cast<std::size_t>(granted);
    }
    sockaddr_storage board{};
    socklen_t board_length = sizeof board;
    if (::getpeername(link_.native_handle(), reinterpret_cast<sockaddr *>(&board), &board_length) == 0) board_ = board;
}

bool UdpBatchReceiver::from_board(unsigned i) const {
    return !board_ || (messages_[i].msg_hdr.msg_namelen > 0 && same_sender(senders_[i], *board_));
}

unsigned UdpBatchReceiver::receivable() const {
    return static_cast<unsigned>(std::clamp<std::size_t>(region_size / 8 / slot_, 1, batch_size));
}

void UdpBatchReceiver::make_room(std::size_t bytes) {
    if (region_ && region_->size() - cursor_ >= bytes) return;
    region_ = pool_->take(std::max(region_size, bytes));
    cursor_ = 0;
}

// Header, slot, spill: a datagram fills them in that order.
void UdpBatchReceiver::aim(std::uint8_t *slots, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        vectors_[i][0] = {header_.data(), header_size};
        vectors_[i][1] = {slots + i * slot_, slot_};
        vectors_[i][2] = {spill_.data() + i * max_payload, max_payload - slot_};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = vectors_[i].data();
        messages_[i].msg_hdr.msg_iovlen = vectors_[i].size();
        messages_[i].msg_hdr.msg_name = &senders_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
        messages_[i].msg_hdr.msg_control = controls_[i].bytes;
        messages_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
    }
}

UdpBatch UdpBatchReceiver::receive(std::chrono::milliseconds wait) {
    const int fd = link_.native_handle();
    UdpBatch batch;
    const unsigned room = receivable();
    make_room(room * slot_);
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
    batch.full = count == room;
    std::size_t largest = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (from_board(i)) {
            largest = std::max(largest, payload_of(messages_[i]));
        } else {
            ++batch.foreign;
        }
    }
    batch.packets = count - batch.foreign;
    SplitSegments split;
    if (largest > slot_) {
        split = assemble(count);
        slot_ = largest;
    } else {
        // Datagrams of the slot's size are already back to back; a shorter one leaves a gap to close, and
        // the headers between the segments of an offloaded buffer are taken out.
        std::uint8_t *slots = region_->data() + cursor_;
        for (unsigned i = 0; i < count; ++i) {
            if (!from_board(i)) continue;
            const auto one = split_segments(slots + i * slot_, messages_[i].msg_len,
                                            offload_segment_size(messages_[i].msg_hdr), slots + split.bytes);
            add(split, one);
        }
        // A full batch tells what the board sends now; slots that large lose no room between payloads.
        if (batch.full && largest > 0) slot_ = largest;
    }
    batch.datagrams = split.datagrams;
    batch.malformed = split.malformed;
    datagrams_since_ += split.datagrams;
    packets_since_ += batch.packets;
    batch.stream = ByteSlice(region_, cursor_, split.bytes);
    cursor_ += split.bytes;
    return batch;
}

// The payloads of a batch in which some spilt beyond their slots: each buffer joined, then its datagrams'
// payloads put at the cursor (in a new region if this one has no room for them): the bytes at the cursor
// are the slots they came from.
SplitSegments UdpBatchReceiver::assemble(unsigned count) {
    std::size_t total = 0;
    for (unsigned i = 0; i < count; ++i) total += from_board(i) ? payload_of(messages_[i]) : 0;
    joined_.resize(total);
    std::size_t end = 0;
    const std::uint8_t *slots = region_->data() + cursor_;
    for (unsigned i = 0; i < count; ++i) {
        if (!from_board(i)) continue;
        const std::size_t payload = payload_of(messages_[i]);
        const std::size_t in_slot = std::min(payload, slot_);
        joined_at_[i] = end;
        std::memcpy(joined_.data() + end, slots + i * slot_, in_slot);
        std::memcpy(joined_.data() + end + in_slot, spill_.data() + i * max_payload, payload - in_slot);
        end += payload;
    }
    make_room(total);
    SplitSegments split;
    for (unsigned i = 0; i < count; ++i) {
        if (!from_board(i)) continue;
        std::uint8_t *to = region_->data() + cursor_ + split.bytes;
        const auto one = split_segments(joined_.data() + joined_at_[i], messages_[i].msg_len,
                                        offload_segment_size(messages_[i].msg_hdr), to);
        add(split, one);
    }
    return split;
}

std::optional<std::uint64_t> UdpBatchReceiver::kernel_drops() {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(link_.native_handle(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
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
