#pragma once
// The gate every request passes before routing: Host, then Origin for requests that change state, then
// the token when one is set. Opening a page with `?token=` once gives the browser the token's cookie and
// sends it on to the same page without the token in its address.
#include "web_api/access_policy.hpp"
#include "web_api/failed_attempts.hpp"
#include "web_api/http_types.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>

namespace velk {

// Requests that may change the server's or the board's state: all but GET, HEAD and OPTIONS (a
// preflight, which no route serves).
bool changes_state(boost::beast::http::verb method);

class AccessCheck {
  public:
    explicit AccessCheck(AccessPolicy policy);

    // The response that answers the request instead of its route (a refusal, or the redirect that sets
    // the cookie), or nothing when the request may go on.
    std::optional<HttpResponse> check(const boost::beast::http::request_header<> &request,
                                      const boost::asio::ip::tcp::endpoint &local,
                                      const boost::asio::ip::tcp::endpoint &remote);

    bool token_required() const { return policy_.token.has_value(); }

  private:
    std::optional<HttpResponse> check_token(const boost::beast::http::request_header<> &request,
                                            const boost::asio::ip::address &client);
    std::optional<HttpResponse> sign_in(const boost::beast::http::request_header<> &request,
                                        const boost::asio::ip::address &client);
    // The presented token is right; a wrong one is counted against `client`.
    bool accepted(std::string_view presented, const boost::asio::ip::address &client);

    AccessPolicy policy_;
    std::string cookie_name_;
    FailedAttempts failures_;
};

} // namespace velk
