// The two ends of the UDP recording benchmark that Python cannot drive fast enough:
//
//   udp_peer send <pool file> <host> <port> <rate> <count> <source port>
//       sends `count` datagrams to host:port from 127.0.0.1:<source port> (0: any), cycling through the
//       pool (a file of u32 little-endian length + datagram records), paced in slices of one
//       millisecond's worth; prints the rate reached. A recording server's socket is connected to the
//       board's address and hears nothing from any other.
//   udp_peer receive <out file> <idle ms>
//       a bare receiver: binds 127.0.0.1 on a free port, prints the port, and writes the payload of every
//       datagram (after its 16 header bytes) to the file until nothing has come for `idle ms`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t header_bytes = 16;
constexpr unsigned batch = 64;

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::exit(1);
}

[[noreturn]] void refuse(const char *what) {
    std::fprintf(stderr, "udp_peer: %s\n", what);
    std::exit(2);
}

std::vector<std::string> read_pool(const char *path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> pool;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, 4);
        // A datagram of the header or less would end the receiving server's reader.
        if (length <= header_bytes || at + 4 + length > bytes.size()) refuse("a pool record is cut short or too short");
        pool.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    if (pool.empty()) refuse("empty pool");
    return pool;
}

int send(const char *pool_path, const char *host, int port, double rate, std::uint64_t count, int source_port) {
    const auto pool = read_pool(pool_path);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    const int buffer = 8 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(static_cast<std::uint16_t>(source_port));
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) die("bind");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host, &target.sin_addr) != 1) die("address");
    if (::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) die("connect");

    std::vector<iovec> vectors(batch);
    std::vector<mmsghdr> messages(batch);
    const auto per_slice = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / 1000));
    const auto start = Clock::now();
    for (std::uint64_t sent = 0; sent < count;) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / rate));
        // Sleeps most of the wait, so that the receivers keep the processors, and spins the rest for
        // precise pacing.
        std::this_thread::sleep_until(due - std::chrono::microseconds(200));
        while (Clock::now() < due) {
        }
        const std::uint64_t slice_end = std::min(count, sent + per_slice);
        while (sent < slice_end) {
            const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(batch, slice_end - sent));
            for (unsigned i = 0; i < n; ++i) {
                const auto &datagram = pool[(sent + i) % pool.size()];
                vectors[i] = {const_cast<char *>(datagram.data()), datagram.size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int done = ::sendmmsg(fd, messages.data(), n, 0);
            if (done < 0) {
                if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) continue;
                die("sendmmsg");
            }
            sent += static_cast<unsigned>(done);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f\n", static_cast<double>(count) / seconds);
    return 0;
}

int receive(const char *out_path, int idle_ms) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    const int buffer = 32 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) die("bind");
    socklen_t length = sizeof local;
    (void)::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    std::printf("%d\n", ntohs(local.sin_port));
    std::fflush(stdout);

    std::FILE *out = std::fopen(out_path, "wb");
    if (!out) die("open");
    std::vector<std::vector<char>> buffers(batch, std::vector<char>(65536));
    std::vector<iovec> vectors(batch);
    std::vector<mmsghdr> messages(batch);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, idle_ms) == 0) break;
        for (unsigned i = 0; i < batch; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, messages.data(), batch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got; ++i) {
            if (messages[i].msg_len > header_bytes) {
                std::fwrite(buffers[i].data() + header_bytes, 1, messages[i].msg_len - header_bytes, out);
            }
        }
    }
    std::fclose(out);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 8) {
        if (std::atof(argv[5]) <= 0 || std::strtoull(argv[6], nullptr, 10) == 0) refuse("rate and count must be positive");
        return send(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]), std::strtoull(argv[6], nullptr, 10),
                    std::atoi(argv[7]));
    }
    if (mode == "receive" && argc == 4) return receive(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: udp_peer send <pool> <host> <port> <rate> <count> <source port> | receive <out> <idle ms>\n");
    return 2;
}
