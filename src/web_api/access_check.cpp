#include "web_api/access_check.hpp"

#include "web_api/extractors.hpp"
#include "web_api/responses.hpp"

namespace velk {
namespace http = boost::beast::http;

namespace {

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The pages a browser opens by address: they hold no data, and the docs and the panel must load before
// the browser has the cookie.
bool is_open_page(std::string_view path) {
    return path == "/" || path == "/index.html" || path == "/api" || path.starts_with("/api/");
}

HttpResponse unauthorized() {
    auto response = refusal_response(RequestError::Unauthorized);
    response.set(http::field::www_authenticate, "Bearer");
    return response;
}

} // namespace

bool changes_state(http::verb method) {
    return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

AccessCheck::AccessCheck(AccessPolicy policy)
    : policy_(std::move(policy)), cookie_name_(token_cookie_name(policy_.port)) {}

std::optional<HttpResponse> AccessCheck::check(const http::request_header<> &request,
                                               const boost::asio::ip::tcp::endpoint &local,
                                               const boost::asio::ip::tcp::endpoint &remote) {
    if (!host_allowed(policy_, request[http::field::host], local.address())) {
        return refusal_response(RequestError::HostNotAllowed);
    }
    // Browsers send Origin on every cross-site request that may change state; other clients send none.
    if (changes_state(request.method()) && request.find(http::field::origin) != request.end() &&
        !same_origin(request[http::field::origin], request[http::field::host])) {
        return refusal_response(RequestError::CrossSiteRequest);
    }
    if (!policy_.token) return std::nullopt;
    return check_token(request, remote.address());
}

std::optional<HttpResponse> AccessCheck::check_token(const http::request_header<> &request,
                                                     const boost::asio::ip::address &client) {
    const std::string_view target = request.target();
    if (request.method() == http::verb::get && is_open_page(path_of(target))) return sign_in(request, client);
    std::optional<std::string_view> presented;
    if (const auto authorization = request.find(http::field::authorization); authorization != request.end()) {
        presented = bearer_token(authorization->value());
    }
    if (!presented) {
        if (const auto cookies = request.find(http::field::cookie); cookies != request.end()) {
            presented = cookie_value(cookies->value(), cookie_name_);
        }
    }
    // A request without any token is not a guess; it is not counted.
    if (!presented) return unauthorized();
    if (failures_.limited(client)) return refusal_response(RequestError::TooManyFailedAttempts);
    if (!accepted(*presented, client)) return unauthorized();
    return std::nullopt;
}

std::optional<HttpResponse> AccessCheck::sign_in(const http::request_header<> &request,
                                                 const boost::asio::ip::address &client) {
    const HttpRequest header_only(request);
    auto query = QueryString::parse(header_only);
    if (!query) return std::nullopt; // the page decides what a malformed query means
    auto token = query->optional("token");
    if (!token || !*token) return std::nullopt;
    if (failures_.limited(client)) return refusal_response(RequestError::TooManyFailedAttempts);
    if (!accepted(**token, client)) return unauthorized();
    const auto path = path_of(request.target());
    auto response = redirect_response(path);
    // Out of reach of page scripts, and never sent along by another site's requests.
    response.set(http::field::set_cookie,
                 cookie_name_ + "=" + *policy_.token + "; Path=/; HttpOnly; SameSite=Strict");
    response.set(http::field::cache_control, "no-store");
    return response;
}

bool AccessCheck::accepted(std::string_view presented, const boost::asio::ip::address &client) {
    if (tokens_equal(presented, *policy_.token)) return true;
    failures_.record(client);
    return false;
}

} // namespace velk
