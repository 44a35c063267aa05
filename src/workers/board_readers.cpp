#include "workers/board_readers.hpp"

#include "common/log_span.hpp"

#include <sys/socket.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velk {

namespace {

template <class... Visitors> struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

// Sleeps `pause` unless the reader is told to stop first (the flag is looked at every millisecond).
void pause_unless_stopped(const std::atomic<bool> &stop, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Datagrams taken per system call.
constexpr unsigned udp_batch = 64;

// Reads datagrams in batches into buffers of the largest datagram size, so none is ever cut. Waits
// only for the socket, at most `reader_wait` at a time, so that a stop is seen promptly.
void read_udp(const UdpConnection &udp, const Sender<Bytes> &out, const std::atomic<bool> &stop, const LogSpan &span) {
    const int fd = udp.socket().native_handle();
    std::vector<std::uint8_t> storage(udp_batch * UdpConnection::max_datagram_size);
    std::array<iovec, udp_batch> vectors{};
    std::array<mmsghdr, udp_batch> messages{};
    for (unsigned i = 0; i < udp_batch; ++i) {
        vectors[i] = {storage.data() + i * UdpConnection::max_datagram_size, UdpConnection::max_datagram_size};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        if (stop) {
            span.debug("Received disconnect request; aborting...");
            return;
        }
        const int got = ::recvmmsg(fd, messages.data(), udp_batch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                pollfd watched{fd, POLLIN, 0};
                (void)::poll(&watched, 1, static_cast<int>(reader_wait.count()));
                continue;
            }
            if (error == EINTR) continue;
            if (error == ECONNREFUSED || error == ENOBUFS) {
                // The board's port was closed for a moment, or the system ran short of buffers: the link
                // itself is fine.
                span.warn("Error receiving data from the socket; going on. Error: {}", std::strerror(error));
                pause_unless_stopped(stop, reader_pause);
                continue;
            }
            span.error("Error receiving data from the socket; aborting. Error: {}", std::strerror(error));
            return;
        }
        // The payloads of one batch travel as one piece of the byte stream: the packager cuts the stream,
        // not the datagrams, so this changes no package and saves an allocation and a hand-over per
        // datagram at full rate.
        std::size_t payload = 0;
        int usable = 0;
        for (; usable < got && messages[usable].msg_len > udp_header_size; ++usable) payload += messages[usable].msg_len - udp_header_size;
        Bytes stream;
        stream.reserve(payload);
        for (int i = 0; i < usable; ++i) {
            const auto *data = storage.data() + i * UdpConnection::max_datagram_size;
            stream.insert(stream.end(), data + udp_header_size, data + messages[i].msg_len);
        }
        if (!stream.empty() && !out.send(std::move(stream))) {
            span.debug("Output channel dropped; aborting...");
            return;
        }
        if (usable < got) {
            if (messages[usable].msg_len == 0) {
                span.error("Error receiving data from the socket; aborting...");
            } else {
                span.error("Return package is malformed, check IP address and/or firmware.");
            }
            return;
        }
    }
}

// The loop of the device kinds: `read` fills the buffer and gives the count, 0 for nothing; a failure
// is a hang-up or a device error, after which the reader pauses and reads again.
template <class Read>
void read_device(Read read, std::size_t buffer_size, const Sender<Bytes> &out, const std::atomic<bool> &stop,
                 const LogSpan &span, bool skip_keep_alive_word = false) {
    std::vector<std::uint8_t> buffer(buffer_size, 0);
    bool failing = false;
    for (;;) {
        if (stop) {
            span.debug("Received disconnect request; aborting...");
            return;
        }
        auto got = read(std::span<std::uint8_t>(buffer));
        if (!got) {
            if (!failing) span.debug("Device read failed: {}", display(got.error()));
            failing = true;
            pause_unless_stopped(stop, reader_pause);
            continue;
        }
        failing = false;
        const std::size_t count = *got;
        if (count == 0) continue;
        if (skip_keep_alive_word && (count == 1 || (count == 2 && buffer[0] == 0xFA && buffer[1] == 0xCE))) continue;
        if (!out.send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count)))) {
            span.debug("Output channel dropped; aborting...");
            return;
        }
    }
}

constexpr std::size_t device_buffer_size = 4096;

} // namespace

void run_reader_impl(const Connection &connection, const Sender<Bytes> &from_board_tx, const std::atomic<bool> &stop) {
    const LogSpan span(server_logger(), "run_reader_impl", {{"connection", connection.debug()}});
    span.debug("Running connection reader");
    std::visit(Overloaded{
                   [&](const UdpConnection &udp) { read_udp(udp, from_board_tx, stop, span); },
                   [&](const SerialConnection &serial) {
                       read_device([&](std::span<std::uint8_t> b) { return serial.recv(b, reader_wait); },
                                   device_buffer_size, from_board_tx, stop, span);
                   },
                   [&](const D2xxConnection &d2xx) {
                       read_device([&](std::span<std::uint8_t> b) { return d2xx.recv(b); }, device_buffer_size,
                                   from_board_tx, stop, span);
                   },
                   [&](const D3xxConnection &d3xx) {
                       read_device([&](std::span<std::uint8_t> b) { return d3xx.recv(b); }, device_buffer_size,
                                   from_board_tx, stop, span, true);
                   },
               },
               connection.link());
}

} // namespace velk
