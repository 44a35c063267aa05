/*
 * Makes small blocking HTTP calls, each on an event loop of its own, so the calling thread stays
 * inside until an answer, an error or the time limit ends the attempt. The probe repeats a single
 * exchange until one is answered, the plain request does it once, and the connection check goes no
 * further than connecting. A response counts whatever its status code; neither that nor the body
 * is examined.
 */
#include "server/http_client.hpp"

#include "common/socket_address.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <thread>

namespace velk {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// One request on a private event loop, bounded by `deadline`.
bool exchange(const asio::ip::tcp::endpoint &address, http::verb method, const std::string &target,
              const std::string &token, Clock::time_point deadline) {
    // Declared before the stream, which depends on it and so must be destroyed first.
    asio::io_context context;
    beast::tcp_stream stream(context);
    bool answered = false;
    http::request<http::empty_body> request{method, target, 11};
    request.set(http::field::host, address_text(address));
    request.keep_alive(false);
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;

    // The same absolute time is set again before each step, so connecting, writing and reading
    // share one limit instead of getting one each.
    stream.expires_at(deadline);
    stream.async_connect(address, [&](beast::error_code error) {
        // Starting no further step leaves the loop without work: `run()` returns and `answered`
        // stays false.
        if (error) return;
        stream.expires_at(deadline);
        http::async_write(stream, request, [&](beast::error_code error, std::size_t) {
            if (error) return;
            stream.expires_at(deadline);
            http::async_read(stream, buffer, response, [&](beast::error_code error, std::size_t) { answered = !error; });
        });
    });
    // Returns once no handler is pending, so the locals captured by reference outlive their use.
    context.run();
    return answered;
}

} // namespace

bool ping_server(const asio::ip::tcp::endpoint &address, std::chrono::milliseconds timeout, const std::string &token) {
    const auto deadline = Clock::now() + timeout;
    // A zero timeout makes no attempt and gives false.
    while (Clock::now() < deadline) {
        if (exchange(address, http::verb::get, "/the/route/does/not/matter", token, deadline)) return true;
        // A refused connection fails at once; without the pause the loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool send_request(const asio::ip::tcp::endpoint &address, http::verb method, const std::string &target,
                  std::chrono::milliseconds timeout, const std::string &token) {
    return exchange(address, method, target, token, Clock::now() + timeout);
}

bool can_connect(const asio::ip::tcp::endpoint &address, std::chrono::milliseconds timeout) {
    asio::io_context context;
    beast::tcp_stream stream(context);
    bool connected = false;
    stream.expires_after(timeout);
    stream.async_connect(address, [&](beast::error_code error) { connected = !error; });
    context.run();
    return connected;
}

} // namespace velk
