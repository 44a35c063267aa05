// The two ends of the UDP recording benchmark that Python cannot drive fast enough:
//
//   udp_peer send <pool file> <host> <port> <rate> <count> <source port> [segments]
//       sends `count` datagrams to host:port from 127.0.0.1:<source port> (0: any), cycling through the
//       pool (a file of u32 little-endian length + datagram records), paced in slices of one
//       millisecond's worth; prints the rate reached. A recording server's socket is connected to the
//       board's address and hears nothing from any other. With `segments` N > 0, up to N datagrams of
//       one size (the last of them may be shorter) go to the system as one buffer to be cut into them
//       (segmentation offload), as a network card's receive offload hands them on.
//   udp_peer receive <out file> <idle ms> [offload] [sync ms]
//       a bare receiver: binds 127.0.0.1 on a free port, prints the port, and writes the payload of every
//       datagram (after its 16 header bytes) to the file, with one gathering write per batch, until
//       nothing has come for `idle ms`. With
//       `offload` 1 its socket asks for receive offload and splits what it receives into the datagrams;
//       with `sync ms` > 0 a thread of its own forces the file to disk that often.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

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

// How many datagrams from `next` on go in one buffer: up to `segments` of the first one's size, ending
// early after a shorter one (the system cuts a buffer into segments of one size, the last shorter).
unsigned segment_run(const std::vector<std::string> &pool, std::uint64_t next, unsigned segments,
                     std::uint64_t left) {
    const std::size_t size = pool[next % pool.size()].size();
    unsigned run = 1;
    std::size_t bytes = size;
    while (run < segments && run < left) {
        const std::size_t following = pool[(next + run) % pool.size()].size();
        if (following > size || bytes + following > 65000) break;
        ++run;
        bytes += following;
        if (following < size) break;
    }
    return run;
}

struct alignas(cmsghdr) SegmentControl {
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

int send(const char *pool_path, const char *host, int port, double rate, std::uint64_t count, int source_port,
         unsigned segments) {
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

    const unsigned per_message = std::max(1u, segments);
    std::vector<iovec> vectors(batch * per_message);
    std::vector<mmsghdr> messages(batch);
    std::vector<SegmentControl> controls(batch);
    std::vector<unsigned> runs(batch);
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
            unsigned n = 0;
            for (std::uint64_t next = sent; n < batch && next < slice_end; ++n) {
                runs[n] = segments ? segment_run(pool, next, segments, slice_end - next) : 1;
                messages[n] = {};
                messages[n].msg_hdr.msg_iov = &vectors[n * per_message];
                messages[n].msg_hdr.msg_iovlen = runs[n];
                for (unsigned k = 0; k < runs[n]; ++k) {
                    const auto &datagram = pool[(next + k) % pool.size()];
                    vectors[n * per_message + k] = {const_cast<char *>(datagram.data()), datagram.size()};
                }
                if (runs[n] > 1) {
                    messages[n].msg_hdr.msg_control = controls[n].bytes;
                    messages[n].msg_hdr.msg_controllen = sizeof controls[n].bytes;
                    cmsghdr *control = CMSG_FIRSTHDR(&messages[n].msg_hdr);
                    control->cmsg_level = SOL_UDP;
                    control->cmsg_type = UDP_SEGMENT;
                    control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    const auto size = static_cast<std::uint16_t>(pool[next % pool.size()].size());
                    std::memcpy(CMSG_DATA(control), &size, sizeof size);
                }
                next += runs[n];
            }
            const int done = ::sendmmsg(fd, messages.data(), n, 0);
            if (done < 0) {
                if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) continue;
                die("sendmmsg");
            }
            for (int i = 0; i < done; ++i) sent += runs[i];
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f\n", static_cast<double>(count) / seconds);
    return 0;
}

// The payloads of a batch with gathering writes, straight from the receive buffers.
void write_pieces(int fd, std::vector<iovec> &pieces) {
    for (std::size_t next = 0; next < pieces.size();) {
        const int count = static_cast<int>(std::min<std::size_t>(IOV_MAX, pieces.size() - next));
        const ssize_t wrote = ::writev(fd, pieces.data() + next, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            die("writev");
        }
        for (auto left = static_cast<std::size_t>(wrote); left > 0;) {
            if (left >= pieces[next].iov_len) {
                left -= pieces[next].iov_len;
                ++next;
            } else {
                pieces[next].iov_base = static_cast<char *>(pieces[next].iov_base) + left;
                pieces[next].iov_len -= left;
                left = 0;
            }
        }
    }
}

int receive(const char *out_path, int idle_ms, bool offload, int sync_ms) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    const int buffer = 32 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    const int on = 1;
    if (offload && ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) != 0) die("UDP_GRO");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) die("bind");
    socklen_t length = sizeof local;
    (void)::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    std::printf("%d\n", ntohs(local.sin_port));
    std::fflush(stdout);

    const int fd_out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_out < 0) die("open");
    std::vector<iovec> pieces;
    std::atomic<bool> done{false};
    std::thread syncer;
    if (sync_ms > 0) {
        syncer = std::thread([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(sync_ms));
                (void)::fdatasync(fd_out);
            }
        });
    }
    std::vector<std::vector<char>> buffers(batch, std::vector<char>(65536));
    std::vector<iovec> vectors(batch);
    std::vector<mmsghdr> messages(batch);
    struct alignas(cmsghdr) Control {
        std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<Control> controls(batch);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, idle_ms) == 0) break;
        for (unsigned i = 0; i < batch; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (offload) {
                messages[i].msg_hdr.msg_control = controls[i].bytes;
                messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
            }
        }
        const int got = ::recvmmsg(fd, messages.data(), batch, MSG_DONTWAIT, nullptr);
        pieces.clear();
        for (int i = 0; i < got; ++i) {
            std::size_t segment = messages[i].msg_len;
            msghdr &header = messages[i].msg_hdr;
            for (cmsghdr *c = CMSG_FIRSTHDR(&header); offload && c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    segment = static_cast<std::size_t>(size);
                }
            }
            for (std::size_t at = 0; at < messages[i].msg_len; at += segment) {
                const std::size_t end = std::min<std::size_t>(at + segment, messages[i].msg_len);
                if (end - at > header_bytes) {
                    pieces.push_back({buffers[i].data() + at + header_bytes, end - at - header_bytes});
                }
            }
        }
        write_pieces(fd_out, pieces);
    }
    done = true;
    if (syncer.joinable()) syncer.join();
    if (sync_ms > 0) (void)::fdatasync(fd_out);
    ::close(fd_out);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && (argc == 8 || argc == 9)) {
        if (std::atof(argv[5]) <= 0 || std::strtoull(argv[6], nullptr, 10) == 0) refuse("rate and count must be positive");
        const int segments = argc == 9 ? std::atoi(argv[8]) : 0;
        if (segments < 0 || segments > 64) refuse("segments must be 0 to 64");
        return send(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]), std::strtoull(argv[6], nullptr, 10),
                    std::atoi(argv[7]), static_cast<unsigned>(segments));
    }
    if (mode == "receive" && argc >= 4 && argc <= 6) {
        const bool offload = argc > 4 && std::atoi(argv[4]) != 0;
        return receive(argv[2], std::atoi(argv[3]), offload, argc > 5 ? std::atoi(argv[5]) : 0);
    }
    std::fprintf(stderr, "usage: udp_peer send <pool> <host> <port> <rate> <count> <source port> [segments]"
                         " | "
                         "receive <out> <idle ms> [offload] [sync ms]\n");
    return 2;
}
