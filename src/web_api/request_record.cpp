/*
 * Splits the request target into path and query, sorts the status into one of three words and logs
 * both with the client's address.
 */
#include "web_api/request_record.hpp"

#include "common/log_span.hpp"
#include "common/log_text.hpp"
#include "common/socket_address.hpp"

namespace velk {
namespace http = boost::beast::http;

void record_request(const boost::asio::ip::tcp::endpoint &client, const http::request_header<> &request,
                    std::optional<std::string_view> body, http::status outcome) {
    const std::string_view target = request.target();
    const auto mark = target.find('?');
    const auto path = target.substr(0, mark);
    // The test is needed because `npos + 1` wraps to 0, which would record the whole path as the
    // query.
    const auto query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    const auto code = static_cast<unsigned>(outcome);
    const bool refused = code == 401 || code == 403 || code == 429;
    // So 303 is "succeeded", 403 "refused" and 404 "failed".
    const std::string_view result = code < 400 ? "succeeded" : refused ? "refused" : "failed";
    std::string arguments = "query=" + quoted_loggable(query);
    if (body) {
        arguments += " body=" + quoted_loggable(*body);
    } else if (const auto length = request.find(http::field::content_length); length != request.end()) {
        // The header value is text from the client, not a checked number, so it is quoted like the
        // rest.
        arguments += " body_bytes=" + quoted_loggable(length->value());
    }
    server_logger().info("request: client={} route=\"{} {}\" {} status={} {}", address_text(client),
                         loggable(request.method_string()), loggable(path), arguments, code, result);
}

} // namespace velk
