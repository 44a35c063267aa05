#include "connection/udp_receiver.hpp"

#include <linux/sock_diag.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velk {

namespace {

// A first guess at the board's datagrams; the slots follow what actually arrives.
constexpr std::size_t first_slot = 1024;
// Buffers kept for reuse: enough for the batches between the reader and the disk at full rate.
constexpr std::size_t pooled_bytes = 32u << 20;

std::size_t payload_of(const mmsghdr &message) {
    return message.msg_len > UdpBatchReceiver::header_size ? message.msg_len - UdpBatchReceiver::header_size : 0;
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
}

// Header, slot, spill: a datagram fills them in that order.
void UdpBatchReceiver::aim(std::uint8_t *slots) {
    for (unsigned i = 0; i < batch_size; ++i) {
        vectors_[i][0] = {header_.data(), header_size};
        vectors_[i][1] = {slots + i * slot_, slot_};
        vectors_[i][2] = {spill_.data() + i * max_payload, max_payload - slot_};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_iov = vectors_[i].data();
        messages_[i].msg_hdr.msg_iovlen = vectors_[i].size();
    }
}

UdpBatch UdpBatchReceiver::receive(std::chrono::milliseconds wait) {
    const int fd = link_.native_handle();
    UdpBatch batch;
    auto buffer = pool_->take(batch_size * slot_);
    aim(buffer->data());
    int got = ::recvmmsg(fd, messages_.data(), batch_size, MSG_DONTWAIT, nullptr);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return batch;
        got = ::recvmmsg(fd, messages_.data(), batch_size, MSG_DONTWAIT, nullptr);
    }
    if (got < 0) {
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) batch.error = error;
        return batch;
    }
    const auto count = static_cast<unsigned>(got);
    batch.datagrams = count;
    std::size_t largest = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (messages_[i].msg_len <= header_size) ++batch.malformed;
        largest = std::max(largest, payload_of(messages_[i]));
    }
    if (largest > slot_) {
        batch.stream = assemble(buffer, count);
        slot_ = largest;
        return batch;
    }
    // Datagrams of the slot's size are already back to back; a shorter one leaves a gap to close.
    std::uint8_t *slots = buffer->data();
    std::size_t end = 0;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t payload = payload_of(messages_[i]);
        if (payload > 0 && end != i * slot_) std::memmove(slots + end, slots + i * slot_, payload);
        end += payload;
    }
    // A full batch tells what the board sends now; slots that large lose no room between payloads.
    if (count == batch_size && largest > 0) slot_ = largest;
    batch.stream = ByteSlice(std::move(buffer), 0, end);
    return batch;
}

// The payloads of a batch in which some spilt beyond their slots, copied into one buffer.
ByteSlice UdpBatchReceiver::assemble(const std::shared_ptr<Bytes> &received, unsigned count) {
    std::size_t total = 0;
    for (unsigned i = 0; i < count; ++i) total += payload_of(messages_[i]);
    auto joined = pool_->take(total);
    std::size_t end = 0;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t payload = payload_of(messages_[i]);
        const std::size_t in_slot = std::min(payload, slot_);
        std::memcpy(joined->data() + end, received->data() + i * slot_, in_slot);
        std::memcpy(joined->data() + end + in_slot, spill_.data() + i * max_payload, payload - in_slot);
        end += payload;
    }
    return ByteSlice(std::move(joined), 0, end);
}

std::optional<std::uint32_t> UdpBatchReceiver::kernel_drops() const {
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(link_.native_handle(), SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) {
        return std::nullopt;
    }
    return memory[SK_MEMINFO_DROPS];
}

bool is_passing_receive_error(int error) { return error == ECONNREFUSED || error == ENOBUFS; }

} // namespace velk
