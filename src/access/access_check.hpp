#pragma once
// The gate every request passes before routing: Host, then Origin for requests that change state, then
// the token when one is set. Opening a page with `?token=` once gives the browser the token's cookie and
// sends it on to the same page without the token in its address.
#include "access/access_policy.hpp"
#include "access/failed_attempts.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <variant>

namespace velk {

enum class AccessRefusal { RepeatedHeader, HostNotAllowed, CrossSiteRequest, Unauthorized, TooManyFailedAttempts };

// A browser that opened a page with the right `?token=`: sent on to `path` with the cookie `set_cookie`.
struct SignIn {
    std::string path;
    std::string set_cookie;
};

// What answers a request instead of its route; nothing when it may go on.
using AccessVerdict = std::optional<std::variant<AccessRefusal, SignIn>>;

class AccessCheck {
  public:
    explicit AccessCheck(AccessPolicy policy);

    AccessVerdict check(const boost::beast::http::request_header<> &request,
                                      const boost::asio::ip::tcp::endpoint &local,
                                      const boost::asio::ip::tcp::endpoint &remote);

    bool token_required() const { return policy_.token.has_value(); }

  private:
    AccessVerdict check_token(const boost::beast::http::request_header<> &request,
                                            const boost::asio::ip::address &client);
    AccessVerdict sign_in(const boost::beast::http::request_header<> &request,
                                        const boost::asio::ip::address &client);
    // Nothing for the right token; a wrong one is counted against `client`, and refused as too many
    // once it has used up its allowance.
    std::optional<AccessRefusal> refused_token(std::string_view presented, const boost::asio::ip::address &client);

    AccessPolicy policy_;
    std::string cookie_name_;
    FailedAttempts failures_;
};

} // namespace velk
