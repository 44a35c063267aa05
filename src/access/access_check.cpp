#include "access/access_check.hpp"

#include "http/extractors.hpp"
#include "http/request_gate.hpp"
#include "http/request_target.hpp"

#include <algorithm>

namespace velk {
namespace http = boost::beast::http;

namespace {

bool is_open_page(const AccessPolicy &policy, std::string_view path) {
    return std::any_of(policy.open_pages.begin(), policy.open_pages.end(), [&](const OpenPage &page) {
        return page.path == path || (page.below && path.starts_with(page.path));
    });
}

} // namespace

AccessCheck::AccessCheck(AccessPolicy policy)
    : policy_(std::move(policy)), cookie_name_(token_cookie_name(policy_.port)) {}

AccessVerdict AccessCheck::check(const http::request_header<> &request,
                                               const boost::asio::ip::tcp::endpoint &local,
                                               const boost::asio::ip::tcp::endpoint &remote) {
    // With two, a proxy and the server could each go by another one.
    if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1) {
        return AccessRefusal::RepeatedHeader;
    }
    if (!host_allowed(policy_, request[http::field::host], local.address())) {
        return AccessRefusal::HostNotAllowed;
    }
    // Browsers send Origin on every cross-site request that may change state; other clients send none.
    if (changes_state(request.method()) && request.find(http::field::origin) != request.end() &&
        !origin_allowed(policy_, request[http::field::origin], request[http::field::host])) {
        return AccessRefusal::CrossSiteRequest;
    }
    if (!policy_.token) return std::nullopt;
    return check_token(request, remote.address());
}

AccessVerdict AccessCheck::check_token(const http::request_header<> &request,
                                                     const boost::asio::ip::address &client) {
    const std::string_view target = request.target();
    if (request.method() == http::verb::get && is_open_page(policy_, target_path(target))) return sign_in(request, client);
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
    if (!presented) return AccessRefusal::Unauthorized;
    if (const auto refused = refused_token(*presented, client)) return *refused;
    return std::nullopt;
}

AccessVerdict AccessCheck::sign_in(const http::request_header<> &request,
                                                 const boost::asio::ip::address &client) {
    const HttpRequest header_only(request);
    auto query = QueryString::parse(header_only);
    if (!query) return std::nullopt; // the page decides what a malformed query means
    auto token = query->optional("token");
    if (!token || !*token) return std::nullopt;
    if (const auto refused = refused_token(**token, client)) return *refused;
    // Out of reach of page scripts, and never sent along by another site's requests.
    return SignIn{std::string(target_path(request.target())),
                  cookie_name_ + "=" + *policy_.token + "; Path=/; HttpOnly; SameSite=Strict"};
}

std::optional<AccessRefusal> AccessCheck::refused_token(std::string_view presented,
                                                       const boost::asio::ip::address &client) {
    // The comparison comes first: the right token is never refused, however many wrong ones came from
    // the same address (every client behind one proxy shares it).
    if (tokens_equal(presented, *policy_.token)) {
        failures_.forget(client);
        return std::nullopt;
    }
    if (failures_.limited(client)) return AccessRefusal::TooManyFailedAttempts;
    failures_.record(client);
    return AccessRefusal::Unauthorized;
}

} // namespace velk
