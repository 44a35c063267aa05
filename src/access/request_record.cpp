#include "access/request_record.hpp"
#include "http/request_target.hpp"

#include "common/log_span.hpp"
#include "common/log_text.hpp"
#include "common/socket_address.hpp"

namespace velk {
namespace http = boost::beast::http;

void record_request(const boost::asio::ip::tcp::endpoint &client, const http::request_header<> &request,
                    std::optional<std::string_view> body, http::status outcome) {
    const std::string_view target = request.target();
    const auto path = target_path(target);
    const auto query = target_query(target);
    const auto code = static_cast<unsigned>(outcome);
    const bool refused = code == 401 || code == 403 || code == 429;
    const std::string_view result = code < 400 ? "succeeded" : refused ? "refused" : "failed";
    std::string arguments = "query=" + quoted_loggable(query);
    if (body) {
        arguments += " body=" + quoted_loggable(*body);
    } else if (const auto length = request.find(http::field::content_length); length != request.end()) {
        arguments += " body_bytes=" + quoted_loggable(length->value());
    }
    server_logger().info("request: client={} route=\"{} {}\" {} status={} {}", address_text(client),
                         loggable(request.method_string()), loggable(path), arguments, code, result);
}

} // namespace velk
