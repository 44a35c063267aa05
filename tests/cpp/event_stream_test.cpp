// A live stream's client that takes nothing is dropped after the stall time, and one that closes ends
// the stream's wait for its close at once.
#include "http/event_stream.hpp"
#include "test_runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair: the server's end as a stream, the client's a plain socket that reads nothing.
struct Pair {
    explicit Pair(Runtime &runtime) : acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}), client(runtime.executor()) {
        // A small window, so that a client that reads nothing stops the writes soon.
        client.open(tcp::v4());
        client.set_option(asio::socket_base::receive_buffer_size(4096));
        client.connect(acceptor.local_endpoint());
        server.emplace(acceptor.accept());
    }
    tcp::acceptor acceptor;
    tcp::socket client;
    std::optional<boost::beast::tcp_stream> server;
};

TEST(EventStream, AClientThatTakesNothingIsDroppedAfterTheStallTime) {
    Runtime runtime;
    Pair pair(runtime);
    velk::EventStream stream(*pair.server, 300ms);
    const std::string event(64 * 1024, 'x');
    const auto started = std::chrono::steady_clock::now();
    const int sent = runtime.run([](velk::EventStream &stream, const std::string &event) -> asio::awaitable<int> {
        int sent = 0;
        // Bounded: the buffers of both ends hold a few MiB at most.
        while (sent < 2000 && co_await stream.send("waveform", event)) ++sent;
        co_return sent;
    }(stream, event));
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 2000) << "the writes stopped once the client's window and the send buffer were full";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(EventStream, TheWaitForTheClientsCloseEndsWhenItCloses) {
    Runtime runtime;
    Pair pair(runtime);
    velk::EventStream stream(*pair.server, 5s);
    auto closed = asio::co_spawn(runtime.strand(), stream.until_closed(), asio::use_future);
    EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout) << "an open client keeps the stream";
    pair.client.close();
    EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
}

} // namespace
