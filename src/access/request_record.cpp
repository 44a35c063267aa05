#include "access/request_record.hpp"

#include "common/log_secrets.hpp"
#include "common/log_span.hpp"
#include "common/log_text.hpp"
#include "common/log_throttle.hpp"
#include "common/socket_address.hpp"
#include "http/request_target.hpp"

namespace velk {
namespace http = boost::beast::http;

namespace {

// Refusals need no authentication to cause, so each kind is recorded at most once a second with a count
// of those left out: a flood of them costs a few lines, not a line each.
LogThrottle *refusal_throttle(unsigned code) {
    static LogThrottle host_or_origin, token, attempts;
    switch (code) {
    case 403: return &host_or_origin;
    case 401: return &token;
    case 429: return &attempts;
    default: return nullptr;
    }
}

} // namespace

void record_request(const boost::asio::ip::tcp::endpoint &client, const http::request_header<> &request,
                    std::optional<std::string_view> body, http::status outcome) {
    const std::string_view target = request.target();
    const auto path = target_path(target);
    const auto query = target_query(target);
    const auto code = static_cast<unsigned>(outcome);
    auto *throttle = refusal_throttle(code);
    std::string left_out;
    if (throttle) {
        const auto admitted = throttle->admit();
        if (!admitted) return;
        left_out = left_out_text(*admitted, "refused requests");
    }
    const std::string_view result = code < 400 ? "succeeded" : throttle ? "refused" : "failed";
    std::string arguments = "query=" + quoted_loggable(without_secrets(query));
    if (body) {
        arguments += " body=" + quoted_loggable(without_secrets(*body));
    } else if (const auto length = request.find(http::field::content_length); length != request.end()) {
        arguments += " body_bytes=" + quoted_loggable(length->value());
    }
    server_logger().info("request: client={} route=\"{} {}\" {} status={} {}{}", address_text(client),
                         loggable(request.method_string()), loggable(path), arguments, code, result, left_out);
}

} // namespace velk
