#include "connection/udp_receiver.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace velk {

UdpBatchReceiver::UdpBatchReceiver(const UdpConnection &link)
    : link_(link), storage_(batch_size * UdpConnection::max_datagram_size), controls_(batch_size * control_size) {
    const int on = 1;
    (void)::setsockopt(link_.socket().native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    for (unsigned i = 0; i < batch_size; ++i) {
        vectors_[i] = {storage_.data() + i * UdpConnection::max_datagram_size, UdpConnection::max_datagram_size};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
}

namespace {

std::optional<std::uint32_t> drop_counter(const msghdr &header) {
    for (auto *control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(const_cast<msghdr *>(&header), control)) {
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops = 0;
            std::memcpy(&drops, CMSG_DATA(control), sizeof drops);
            return drops;
        }
    }
    return std::nullopt;
}

} // namespace

UdpBatch UdpBatchReceiver::receive(std::chrono::milliseconds wait) {
    const int fd = link_.socket().native_handle();
    UdpBatch batch;
    for (unsigned i = 0; i < batch_size; ++i) {
        messages_[i].msg_hdr.msg_control = controls_.data() + i * control_size;
        messages_[i].msg_hdr.msg_controllen = control_size;
    }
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
    std::size_t payload = 0;
    for (int i = 0; i < got; ++i) {
        if (messages_[i].msg_len > header_size) payload += messages_[i].msg_len - header_size;
    }
    batch.stream.reserve(payload);
    if (got > 0) batch.kernel_drops = drop_counter(messages_[got - 1].msg_hdr);
    for (int i = 0; i < got; ++i) {
        if (messages_[i].msg_len <= header_size) {
            ++batch.malformed;
            continue;
        }
        const auto *data = storage_.data() + i * UdpConnection::max_datagram_size;
        batch.stream.insert(batch.stream.end(), data + header_size, data + messages_[i].msg_len);
    }
    return batch;
}

bool is_passing_receive_error(int error) { return error == ECONNREFUSED || error == ENOBUFS; }

} // namespace velk
