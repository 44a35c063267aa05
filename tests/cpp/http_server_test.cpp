// The HTTP server's bounds on time and connections, seen from raw client sockets on loopback.
#include "common/log_span.hpp"
#include "common/log_text.hpp"
#include "temp_dir.hpp"
#include "server/http_client.hpp"
#include "server/serve.hpp"

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <spdlog/sinks/base_sink.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

class Client {
  public:
    explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    void send(const std::string &text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
    // What arrives within `wait`: the bytes, an empty string for a closed connection, nothing for silence.
    std::optional<std::string> receive(std::chrono::milliseconds wait) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
    }

  private:
    int fd_;
    bool connected_ = false;
};

class ServerWithLimits : public ::testing::Test {
  protected:
    void start(velk::HttpLimits limits) {
        boost::system::error_code error;
        operation_ = velk::ServeOperation::start(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), dir_.path(), error, limits);
        ASSERT_FALSE(error) << error.message();
        port_ = operation_->local_port();
    }
    TempDir dir_;
    std::unique_ptr<velk::ServeOperation> operation_;
    unsigned short port_ = 0;
};

const std::string list_request = "GET /acq/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(ServerWithLimits, IdleAndSlowConnectionsAreClosedAtTheirDeadlines) {
    velk::HttpLimits limits;
    limits.idle_timeout = 300ms;
    limits.header_timeout = 300ms;
    start(limits);
    Client idle(port_), slow(port_), served(port_);
    slow.send("GET /acq/list HTTP/1.1\r\nHo");
    served.send(list_request);
    auto answer = served.receive(2s);
    ASSERT_TRUE(answer && answer->starts_with("HTTP/1.1 200")) << answer.value_or("(silence)");
    EXPECT_EQ(idle.receive(3s), std::string()) << "an idle connection is closed";
    EXPECT_EQ(slow.receive(3s), std::string()) << "a header that never ends is not waited for";
    EXPECT_EQ(served.receive(3s), std::string()) << "a kept-alive connection is closed once idle";
}

// Each wait for the next request has the whole idle time, however long the connection has been open: a
// wait that outlasts the first wait's deadline is not cut short by it.
TEST_F(ServerWithLimits, EachWaitForTheNextRequestGetsTheWholeIdleTime) {
    velk::HttpLimits limits;
    limits.idle_timeout = 400ms;
    start(limits);
    Client client(port_);
    for (int request = 0; request < 3; ++request) {
        std::this_thread::sleep_for(250ms); // past the first wait's deadline from the second request on
        client.send(list_request);
        auto answer = client.receive(2s);
        ASSERT_TRUE(answer && answer->starts_with("HTTP/1.1 200")) << request << ": " << answer.value_or("(closed)");
    }
    EXPECT_EQ(client.receive(3s), std::string()) << "closed once idle";
}

TEST_F(ServerWithLimits, ClientsPastTheConnectionBoundWaitForAFreeSlot) {
    velk::HttpLimits limits;
    limits.max_connections = 2;
    start(limits);
    Client first(port_), second(port_);
    first.send(list_request);
    second.send(list_request);
    ASSERT_TRUE(first.receive(2s).has_value());
    ASSERT_TRUE(second.receive(2s).has_value());
    Client third(port_); // queued by the kernel, not yet served
    ASSERT_TRUE(third.connected());
    third.send(list_request);
    EXPECT_EQ(third.receive(300ms), std::nullopt);
    first.close();
    auto answer = third.receive(3s);
    ASSERT_TRUE(answer && answer->starts_with("HTTP/1.1 200")) << answer.value_or("(silence)");
}

// Ctrl-C and a shutdown request arrive together (the command-line server sends one when Python sees the
// interrupt): both stop the workers at once, on different threads. Every round must end the serve and
// tear it down without a fault, and without the teardown giving up on the workers (it waits 3 s for
// them): a race between the two crashed a few rounds in a hundred, and a runtime left without work once
// the interrupt had ended everything could not run the teardown's own stop.
TEST(ServeOperation, InterruptAndShutdownRequestTogetherEndTheServe) {
    // The interrupt handler passes SIGINT on only to a handler installed before it: none here (or the
    // serve's own, from an earlier repetition of this test), so the signal does nothing but reach the serve.
    struct sigaction previous {};
    ::sigaction(SIGINT, nullptr, &previous);
    const bool serves_handler = (previous.sa_flags & SA_SIGINFO) != 0;
    ASSERT_TRUE(serves_handler || previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN);
    for (int round = 0; round < 100; ++round) {
        TempDir dir;
        boost::system::error_code error;
        auto operation = velk::ServeOperation::start(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), dir.path(), error);
        ASSERT_FALSE(error) << error.message();
        const tcp::endpoint address(boost::asio::ip::address_v4::loopback(), operation->local_port());
        ASSERT_TRUE(velk::ping_server(address, 5s));
        std::thread request([&] { (void)velk::send_request(address, boost::beast::http::verb::put, "/server/shutdown", 5s); });
        ::raise(SIGINT);
        request.join();
        ASSERT_TRUE(operation->ended()->wait_for(5s)) << "round " << round;
        const auto teardown = std::chrono::steady_clock::now();
        operation.reset();
        ASSERT_LT(std::chrono::steady_clock::now() - teardown, 2500ms) << "round " << round << ": the teardown gave up";
    }
}

// The status line of the response to one request on a fresh connection.
std::string status_of(unsigned short port, const std::string &request) {
    Client client(port);
    client.send(request);
    const auto answer = client.receive(5s);
    return answer ? answer->substr(0, answer->find("\r\n")) : std::string("no answer");
}

// Register reads still waiting for a board that never answers when the serve is torn down: the teardown
// ends them within its bound, and nothing they armed fires into a torn-down runtime (the sanitizer build
// runs this too).
TEST(ServeOperation, TeardownWhileRegisterReadsWaitForAMuteBoard) {
    using boost::asio::ip::udp;
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        boost::system::error_code error;
        auto operation = velk::ServeOperation::start(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), dir.path(), error);
        ASSERT_FALSE(error) << error.message();
        const auto port = operation->local_port();
        boost::asio::io_context board_context;
        udp::socket mute_board(board_context, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_EQ(status_of(port, "PUT /connection/udp?board=127.0.0.1:" + std::to_string(mute_board.local_endpoint().port()) +
                                      "&receiver=127.0.0.1:0" + host + "\r\n"),
                  "HTTP/1.1 200 OK");
        ASSERT_EQ(status_of(port, "PUT /server/data-format?model=brevanv3&events=facefACE&answers=cafe" + host + "\r\n"),
                  "HTTP/1.1 200 OK");
        std::string packages = R"("ad0000000001")";
        for (int i = 0; i < 19; ++i) packages += R"(,"ad0000000001")";
        const std::string body = R"({"packages":[)" + packages + "]}";
        std::vector<std::unique_ptr<Client>> readers;
        for (int i = 0; i < 3; ++i) {
            readers.push_back(std::make_unique<Client>(port));
            readers.back()->send("GET /board/raw" + host + "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        pollfd written{mute_board.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&written, 1, 5000), 1) << "round " << round << ": no read reached the board";
        const auto teardown = std::chrono::steady_clock::now();
        operation.reset();
        ASSERT_LT(std::chrono::steady_clock::now() - teardown, 2500ms) << "round " << round << ": the teardown gave up";
        for (auto &reader : readers) EXPECT_TRUE(reader->receive(5s).has_value()) << "round " << round << ": a read was left open";
    }
}

TEST(LogText, ClientTextCannotForgeOrFloodLogRecords) {
    struct Case {
        std::string text, logged;
    } cases[] = {
        {"run7", "run7"},
        {"a\nERROR forged", "a\\nERROR forged"},
        {"tab\there\r", "tab\\there\\r"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"quote\"back\\", "quote\\\"back\\\\"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {std::string(300, 'n'), std::string(velk::max_logged_text, 'n') + "…(+44 bytes)"},
    };
    for (const auto &c : cases) EXPECT_EQ(velk::loggable(c.text), c.logged) << c.text;
}

} // namespace

namespace {

// A sink that keeps the formatted text of every record.
class Recorded : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines;

  protected:
    void sink_it_(const spdlog::details::log_msg &message) override {
        lines.emplace_back(message.payload.begin(), message.payload.end());
    }
    void flush_() override {}
};

TEST(LogSpan, RecordsCarryTheContextOfTheirSpanAndItsParents) {
    auto sink = std::make_shared<Recorded>();
    spdlog::logger logger("test", sink);
    logger.set_level(spdlog::level::debug);
    const velk::LogSpan outer(logger, "create", {{"root", velk::quoted_loggable("/data/run\n7")}});
    outer.failed("invalid path");
    outer.child("allocate", {{"self", "W"}, {"size", "3"}}).debug("Allocating {} MB", 500);
    velk::LogSpan(logger, "run").trace("hidden below the level");
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0], "create{root=\"/data/run\\n7\"}: error=invalid path");
    EXPECT_EQ(sink->lines[1], "create{root=\"/data/run\\n7\"}:allocate{self=W size=3}: Allocating 500 MB");
}

} // namespace
