// Several clients over one board link, through the whole server: a pseudo-terminal board that reads
// slowly and a UDP board. What the board receives is every request's commands whole, none inside
// another, in the order the server took them; every request is answered; a disconnect or the serve's
// teardown in the middle ends what waits (the sanitizer build runs these too); a board that hangs up
// shows in the status and the link's description.
#include "connection_support.hpp"
#include "server/serve.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request on its own connection; the status (0 when no answer came within `wait` or the
// connection was dropped) and the body.
struct Answer {
    int status = 0;
    std::string body;
};

Answer ask(unsigned short port, const std::string &method, const std::string &target, const std::string &body = {},
           std::chrono::milliseconds wait = 15s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Answer answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        bool sent = true;
        for (std::size_t at = 0; sent && at < request.size();) {
            const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
            sent = n > 0;
            at += sent ? static_cast<std::size_t>(n) : 0;
        }
        std::string received;
        const auto until = Clock::now() + wait;
        for (char buffer[4096]; sent && Clock::now() < until;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        const auto head_end = received.find("\r\n\r\n");
        if (received.starts_with("HTTP/1.1 ") && head_end != std::string::npos) {
            answer.status = std::stoi(received.substr(9, 3));
            answer.body = received.substr(head_end + 4);
        }
    }
    ::close(fd);
    return answer;
}

// What a board received, as units: a framed read command (five bytes from 0xAD, its tag last) or a
// run of one write's filler bytes (the tag byte repeated), in the order they arrived.
struct Unit {
    bool read;
    std::uint8_t tag;
    std::size_t length; // filler bytes of a run; 1 for a read
};

constexpr std::uint8_t frame_marker = 0xAD;
constexpr std::size_t read_size = 5;

// The board's answer to a read: the head, its id, the tag as the value, the answer stop word.
std::vector<std::uint8_t> answer_to(const std::uint8_t *read) {
    return {0xAD, 0, 0, 0, read[2], read[3], 0, read[4], 0xCA, 0xFE};
}

class Board {
  public:
    virtual ~Board() = default;
    // The query that connects the server to this board.
    virtual std::string connect_target() const = 0;
    std::vector<Unit> units() const {
        std::lock_guard lock(mutex_);
        return units_;
    }
    std::size_t bytes_received() const { return received_.load(); }

  protected:
    // Files what arrived (whole commands for UDP, any piece of the stream for the terminal); returns the
    // read commands among it, to be answered.
    std::vector<std::vector<std::uint8_t>> take(const std::uint8_t *data, std::size_t size) {
        std::lock_guard lock(mutex_);
        received_ += size;
        pending_.insert(pending_.end(), data, data + size);
        std::vector<std::vector<std::uint8_t>> reads;
        std::size_t at = 0;
        while (at < pending_.size()) {
            if (pending_[at] == frame_marker) {
                if (pending_.size() - at < read_size) break;
                reads.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                                   pending_.begin() + static_cast<std::ptrdiff_t>(at + read_size));
                units_.push_back({true, pending_[at + read_size - 1], 1});
                at += read_size;
            } else {
                if (!units_.empty() && !units_.back().read && units_.back().tag == pending_[at]) {
                    ++units_.back().length;
                } else {
                    units_.push_back({false, pending_[at], 1});
                }
                ++at;
            }
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        return reads;
    }

    mutable std::mutex mutex_;
    std::vector<Unit> units_;
    std::vector<std::uint8_t> pending_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The far end of a pseudo-terminal, read a little at a time, as a board on a slow serial line.
class TerminalBoard : public Board {
  public:
    TerminalBoard() {
        char name[256];
        EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        port_ = name;
        thread_ = std::thread([this] { serve(); });
    }
    ~TerminalBoard() override {
        running_ = false;
        thread_.join();
        hang_up();
        if (slave_ >= 0) ::close(slave_);
    }
    std::string connect_target() const override { return "/connection/serial?port=" + port_ + "&baud_rate=115200"; }
    // Closes the board's end: the server's side then reads a hang-up.
    void hang_up() {
        std::lock_guard lock(master_mutex_);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    void serve() {
        std::uint8_t buffer[256];
        while (running_) {
            int fd;
            {
                std::lock_guard lock(master_mutex_);
                fd = master_;
            }
            if (fd < 0) return;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0 || !(ready.revents & POLLIN)) continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) continue;
            for (const auto &read : take(buffer, static_cast<std::size_t>(got))) {
                const auto answer = answer_to(read.data());
                std::lock_guard lock(master_mutex_);
                if (master_ >= 0) (void)!::write(master_, answer.data(), answer.size());
            }
            std::this_thread::sleep_for(1ms); // about 250 KB/s
        }
    }

    std::mutex master_mutex_;
    int master_ = -1;
    int slave_ = -1; // held, so that the terminal lives between the server's opens
    std::string port_;
};

// A board on the network: every datagram is one command; reads are answered in a datagram of their own.
class UdpBoard : public Board {
  public:
    UdpBoard() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int buffer = 8 << 20;
        (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpBoard() override {
        running_ = false;
        thread_.join();
        ::close(socket_);
    }
    std::string connect_target() const override {
        return "/connection/udp?board=127.0.0.1:" + std::to_string(port_) + "&receiver=127.0.0.1:0";
    }

  private:
    void serve() {
        std::vector<std::uint8_t> datagram(65536);
        while (running_) {
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t got = ::recvfrom(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&peer), &length);
            if (got <= 0) continue;
            for (const auto &read : take(datagram.data(), static_cast<std::size_t>(got))) {
                std::vector<std::uint8_t> reply(16, 0); // the header every datagram from the board begins with
                const auto answer = answer_to(read.data());
                reply.insert(reply.end(), answer.begin(), answer.end());
                (void)::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&peer), length);
            }
        }
    }

    int socket_;
    unsigned short port_ = 0;
};

// One request of a client: a write of `packages` packages of `package_size` filler bytes, or `reads`
// framed reads; all carry the request's tag.
struct Request {
    std::uint8_t tag;
    bool read;
    std::size_t count;
    std::size_t package_size = 0;

    std::string body() const {
        std::string packages;
        char tag_hex[3];
        std::snprintf(tag_hex, sizeof tag_hex, "%02x", tag);
        for (std::size_t i = 0; i < count; ++i) {
            packages += i ? ",\"" : "\"";
            if (read) {
                packages += std::string("ad000000") + tag_hex;
            } else {
                for (std::size_t b = 0; b < package_size; ++b) packages += tag_hex;
            }
            packages += "\"";
        }
        return "{\"packages\":[" + packages + "]}";
    }
};

enum class Shape { LongWriteWithReads, TwoLongWrites, EightReaders };
enum class Ending { None, Disconnect, Teardown };

struct Case {
    bool terminal;
    Shape shape;
    Ending ending;
};

std::string name_of(const Case &c) {
    const char *shapes[] = {"LongWriteWithReads", "TwoLongWrites", "EightReaders"};
    const char *endings[] = {"", "ThenDisconnect", "ThenTeardown"};
    return std::string(c.terminal ? "Terminal" : "Udp") + shapes[static_cast<int>(c.shape)] + endings[static_cast<int>(c.ending)];
}

// The clients of a shape, each a list of requests made one after another; the first client of a shape
// with a long write starts alone, the others once the board has begun to receive it.
std::vector<std::vector<Request>> clients_of(Shape shape, bool terminal) {
    // A terminal's long write is a few large packages; a UDP board's, many datagrams.
    const std::size_t packages = terminal ? 4 : 96, size = terminal ? 24 * 1024 : 1024;
    std::uint8_t tag = 0x10;
    const auto write = [&] { return Request{tag++, false, packages, size}; };
    const auto reads = [&] { return Request{tag++, true, 12}; };
    switch (shape) {
    case Shape::LongWriteWithReads: return {{write()}, {reads(), reads(), reads()}, {reads(), reads(), reads()}};
    case Shape::TwoLongWrites: return {{write()}, {write()}};
    case Shape::EightReaders: break;
    }
    std::vector<std::vector<Request>> readers;
    for (int i = 0; i < 8; ++i) readers.push_back({reads(), reads()});
    return readers;
}

class BoardLink : public ::testing::TestWithParam<Case> {};

TEST_P(BoardLink, RequestsReachTheBoardWholeAndInOrderAndAreAllAnswered) {
    const Case c = GetParam();
    TempDir dir;
    boost::system::error_code error;
    auto operation = velk::ServeOperation::start(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                                                 dir.path(), error);
    ASSERT_FALSE(error) << error.message();
    const auto port = operation->local_port();
    std::unique_ptr<Board> board;
    if (c.terminal) {
        board = std::make_unique<TerminalBoard>();
    } else {
        board = std::make_unique<UdpBoard>();
    }
    ASSERT_EQ(ask(port, "PUT", board->connect_target()).status, 200);
    ASSERT_EQ(ask(port, "PUT", "/server/data-format?model=brevanv3&events=facefACE&answers=cafe").status, 200);

    const auto clients = clients_of(c.shape, c.terminal);
    std::vector<std::vector<int>> statuses(clients.size());
    std::vector<std::thread> threads;
    const auto run_client = [&](std::size_t i) {
        for (const auto &request : clients[i]) {
            statuses[i].push_back(ask(port, request.read ? "GET" : "PUT", "/board/raw", request.body()).status);
        }
    };
    threads.emplace_back(run_client, 0);
    if (c.shape != Shape::EightReaders) {
        const auto until = Clock::now() + 5s;
        while (board->bytes_received() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_GT(board->bytes_received(), 0u) << "the long write never began";
    }
    for (std::size_t i = 1; i < clients.size(); ++i) threads.emplace_back(run_client, i);
    if (c.ending != Ending::None) {
        // In the middle: once the board has received something of what the later clients sent too.
        const auto until = Clock::now() + 5s;
        const std::size_t first_bytes = board->bytes_received();
        while (board->bytes_received() == first_bytes && Clock::now() < until) std::this_thread::sleep_for(1ms);
        if (c.ending == Ending::Disconnect) {
            EXPECT_EQ(ask(port, "PUT", "/connection/disconnect", {}, 5s).status, 200);
        } else {
            const auto began = Clock::now();
            operation.reset();
            EXPECT_LT(Clock::now() - began, 4s) << "the teardown gave up";
        }
    }
    for (auto &thread : threads) thread.join();
    // What was written may still be on its way through the terminal.
    const auto settle_until = Clock::now() + 5s;
    for (std::size_t seen = SIZE_MAX; seen != board->bytes_received() && Clock::now() < settle_until;) {
        seen = board->bytes_received();
        std::this_thread::sleep_for(100ms);
    }

    // Every request answered: reads 200 or 408; writes 200, or 409 when a disconnect cut them. A
    // teardown answers what it can and drops the rest.
    std::size_t answered = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        for (std::size_t r = 0; r < statuses[i].size(); ++r) {
            const int status = statuses[i][r];
            answered += status == 200;
            if (c.ending == Ending::Teardown) continue;
            if (clients[i][r].read) {
                EXPECT_TRUE(status == 200 || status == 408 || (c.ending == Ending::Disconnect && status == 409))
                    << "client " << i << " read " << r << ": " << status;
            } else {
                EXPECT_TRUE(status == 200 || (c.ending == Ending::Disconnect && status == 409))
                    << "client " << i << " write " << r << ": " << status;
            }
        }
    }
    if (c.ending == Ending::None) {
        EXPECT_GT(answered, 0u);
    }

    // What the board received: each request's units together, none inside another; a request answered
    // 200 whole; a client's requests in the order it made them; the reads after the long write that
    // began before them.
    const auto units = board->units();
    std::vector<std::pair<std::size_t, std::size_t>> block_of(256, {SIZE_MAX, 0}); // first unit, units
    for (std::size_t u = 0; u < units.size(); ++u) {
        auto &[first, count] = block_of[units[u].tag];
        if (first == SIZE_MAX) first = u;
        EXPECT_EQ(first + count, u) << "request " << int(units[u].tag) << " was cut by another's bytes";
        ++count;
    }
    std::size_t long_write_block = SIZE_MAX;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::size_t previous = 0;
        for (std::size_t r = 0; r < clients[i].size(); ++r) {
            const Request &request = clients[i][r];
            const auto [first, count] = block_of[request.tag];
            if (i == 0 && r == 0 && !request.read) long_write_block = first;
            if (r < statuses[i].size() && statuses[i][r] == 200) {
                ASSERT_NE(first, SIZE_MAX) << "request " << int(request.tag) << " answered but never received";
                if (request.read) {
                    EXPECT_EQ(count, request.count) << "request " << int(request.tag);
                } else {
                    ASSERT_EQ(count, 1u) << "request " << int(request.tag);
                    EXPECT_EQ(units[first].length, request.count * request.package_size) << "request " << int(request.tag);
                }
            }
            if (first != SIZE_MAX) {
                EXPECT_GE(first, previous) << "client " << i << " request " << r << " out of order";
                previous = first;
                if (c.shape == Shape::LongWriteWithReads && i > 0 && long_write_block != SIZE_MAX) {
                    EXPECT_GT(first, long_write_block) << "a read overtook the long write";
                }
            }
        }
    }
    if (c.ending == Ending::Teardown) return;

    // The link as the server shows it: still open and read, or gone after the disconnect.
    const auto info = ask(port, "GET", "/connection/info");
    ASSERT_EQ(info.status, 200);
    if (c.ending == Ending::Disconnect) {
        EXPECT_NE(info.body.find("\"connected\":false"), std::string::npos) << info.body;
    } else {
        EXPECT_NE(info.body.find("\"reader_running\":true"), std::string::npos) << info.body;
    }
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (bool terminal : {true, false}) {
        for (Shape shape : {Shape::LongWriteWithReads, Shape::TwoLongWrites, Shape::EightReaders}) {
            for (Ending ending : {Ending::None, Ending::Disconnect, Ending::Teardown}) cases.push_back({terminal, shape, ending});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoardLink, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return name_of(info.param); });

// A terminal whose far end hangs up ends the reader: the status and the link's description say so
// (the link itself stays until it is disconnected), and writes to it fail instead of waiting.
TEST(BoardLinkEnd, AHungUpTerminalShowsInTheStatusTheLinksDescriptionAndTheLog) {
    const LogCapture log;
    TempDir dir;
    boost::system::error_code error;
    auto operation = velk::ServeOperation::start(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                                                 dir.path(), error);
    ASSERT_FALSE(error) << error.message();
    const auto port = operation->local_port();
    TerminalBoard board;
    ASSERT_EQ(ask(port, "PUT", board.connect_target()).status, 200);
    EXPECT_NE(ask(port, "GET", "/connection/info").body.find("\"reader_running\":true,\"reader_end\":null"), std::string::npos);
    board.hang_up();
    const auto until = Clock::now() + 5s;
    Answer status;
    do {
        std::this_thread::sleep_for(10ms);
        status = ask(port, "GET", "/server/status");
    } while (status.body.find("\"reader_running\":false") == std::string::npos && Clock::now() < until);
    EXPECT_NE(status.body.find("\"kind\":\"serial\",\"reader_running\":false,\"reader_error\":{\"text\":\"the far end hung up"),
              std::string::npos)
        << status.body;
    const auto info = ask(port, "GET", "/connection/info");
    EXPECT_NE(info.body.find("\"connected\":true"), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("\"reader_running\":false,\"reader_end\":\"the far end hung up"), std::string::npos) << info.body;
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.starts_with("warning The board reader has ended: the far end hung up");
                            }),
              1);
    EXPECT_EQ(ask(port, "PUT", "/connection/disconnect").status, 200);
    EXPECT_NE(ask(port, "GET", "/connection/info").body.find("\"connected\":false"), std::string::npos);
}

} // namespace
