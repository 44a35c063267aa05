#pragma once
// Who may use the server: the Host names a request may carry, the token it must present when one is set,
// and the tests that decide both. A web page that rebinds its own name to a loopback address keeps that
// name in its Host header, and a page of another site names itself in Origin; the token shuts out the
// rest of the network.
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// A page a browser opens by address (the panel, the docs): it holds no data, and must load before the
// browser has the token's cookie. With `below`, every path that begins with `path`.
struct OpenPage {
    std::string path;
    bool below = false;
};

struct AccessPolicy {
    // Required of every request but the panel and the docs pages when set.
    std::optional<std::string> token;
    // Names the operator allowed besides loopback and the server's own addresses (any case).
    std::vector<std::string> allowed_hosts;
    // The address the listener was bound to (possibly the unspecified one).
    boost::asio::ip::address bound_address;
    // The port the listener got; it names the panel's cookie, so that servers on other ports of one
    // machine keep their own.
    unsigned short port = 0;
    // Served without the token; taken from the route table, whose pages they are.
    std::vector<OpenPage> open_pages;
};

// A token that fits a header, a cookie and a query without escapes: 8 to 256 printable ASCII characters,
// none of space, quote, comma, semicolon or backslash.
bool valid_token(std::string_view token);

// The Host header names a loopback name or address, `local_address` (where the connection arrived), the
// bound address, or an allowed name; a port after the name is ignored. Empty or malformed: false.
bool host_allowed(const AccessPolicy &policy, std::string_view host_header,
                  const boost::asio::ip::address &local_address);

// An Origin header names the server itself: its host and port equal the Host header's.
bool same_origin(std::string_view origin, std::string_view host_header);

// An Origin a state-changing request may carry: the server itself (its host and port equal the Host
// header's), or a name the operator allowed, on any port (the public side of a proxy that passes its
// own Host). Another port of this machine is another site.
bool origin_allowed(const AccessPolicy &policy, std::string_view origin, std::string_view host_header);

// The token of a `Bearer` Authorization header, if any.
std::optional<std::string_view> bearer_token(std::string_view authorization);
// The value of the cookie `name` in a Cookie header, if any.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);
// The name of the cookie that carries the token for a server on `port`.
std::string token_cookie_name(unsigned short port);

// Equality in a time that depends on the lengths alone, not on where the texts differ.
bool tokens_equal(std::string_view presented, std::string_view expected);

} // namespace velk
