/*
 * Decides whether a Host or Origin header names this server or a site the operator allowed, and
 * finds and compares the token a request presents. A Host header is trimmed, cut down to its name
 * and lowered, then tested as a localhost name, a literal address and an entry of `allowed_hosts`,
 * in that order. Nothing is kept between calls, and the views returned are pieces of the header
 * passed in, so they last only as long as its text.
 */
#include "access/access_policy.hpp"

#include <algorithm>
#include <cctype>

namespace velk {
namespace ip = boost::asio::ip;

namespace {

// The lambda takes unsigned char because `tolower` is undefined for the negative values a plain
// char may hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// False for empty text, so a host that ends in a bare colon, as in "box:", counts as malformed.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The name part of "name", "name:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<std::string_view> host_name(std::string_view host) {
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        // For "[::1]:8080" the bracket closes at 4, the rest is ":8080", and the name returned is
        // "::1", without the brackets `make_address` would not accept.
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return std::nullopt;
        return host.substr(1, close - 1);
    }
    // An IPv6 address without brackets is refused here: "::1" leaves ":1" after its first colon,
    // which is not all digits.
    const auto colon = host.find(':');
    if (colon == std::string_view::npos) return host;
    if (!all_digits(host.substr(colon + 1))) return std::nullopt;
    return host.substr(0, colon);
}

bool is_loopback(const ip::address &address) {
    if (address.is_loopback()) return true;
    return address.is_v6() && address.to_v6().is_v4_mapped() &&
           ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
}

bool same_address(const ip::address &a, const ip::address &b) {
    // A socket open to both families reports IPv4 addresses in mapped form, so both sides are
    // unwrapped before they are compared.
    auto plain = [](const ip::address &address) -> ip::address {
        if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
        return address;
    };
    return plain(a) == plain(b);
}

// The host (and port) of "http://host:port" or "https://host:port"; nothing for "null" and anything
// else that names no site.
std::optional<std::string_view> origin_authority(std::string_view origin) {
    origin = trimmed(origin);
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && lower(origin.substr(0, scheme.size())) == scheme) {
            return origin.substr(scheme.size());
        }
    }
    return std::nullopt;
}

// `lower_name` must already be lower case and without a port, since only the operator's entries
// are lowered here.
bool operator_allowed(const AccessPolicy &policy, std::string_view lower_name) {
    return std::any_of(policy.allowed_hosts.begin(), policy.allowed_hosts.end(),
                       [&](const std::string &allowed) { return lower(allowed) == lower_name; });
}

} // namespace

bool valid_token(std::string_view token) {
    if (token.size() < 8 || token.size() > 256) return false;
    return std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
    });
}

bool host_allowed(const AccessPolicy &policy, std::string_view host_header, const ip::address &local_address) {
    const auto name = host_name(trimmed(host_header));
    if (!name || name->empty()) return false;
    std::string text = lower(*name);
    // The dot that ends a fully qualified name is dropped, so "localhost." matches "localhost".
    if (text.size() > 1 && text.back() == '.') text.pop_back();
    if (text == "localhost" || text.ends_with(".localhost")) return true;
    boost::system::error_code error;
    // A name is ordinary input here, so the overload that reports an error instead of throwing is
    // used; an error sends the text on to the operator's list.
    const auto address = ip::make_address(text, error);
    if (!error) {
        // Only a literal address gets here: a rebound name never does.
        return is_loopback(address) || same_address(address, local_address) ||
               same_address(address, policy.bound_address);
    }
    return operator_allowed(policy, text);
}

bool same_origin(std::string_view origin, std::string_view host_header) {
    const auto authority = origin_authority(origin);
    const auto host = trimmed(host_header);
    return authority && !host.empty() && lower(*authority) == lower(host);
}

bool origin_allowed(const AccessPolicy &policy, std::string_view origin, std::string_view host_header) {
    if (same_origin(origin, host_header)) return true;
    const auto authority = origin_authority(origin);
    const auto name = authority ? host_name(*authority) : std::nullopt;
    return name && !name->empty() && operator_allowed(policy, lower(*name));
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    authorization = trimmed(authorization);
    constexpr std::string_view scheme = "bearer ";
    // The text is already trimmed, so a scheme with only blanks after it is too short to pass, and
    // a token returned is never empty.
    if (authorization.size() <= scheme.size() || lower(authorization.substr(0, scheme.size())) != scheme) return std::nullopt;
    return trimmed(authorization.substr(scheme.size()));
}

std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name) {
    while (!cookie_header.empty()) {
        // Without a semicolon `end` is npos and `substr` takes all that is left. The first pair
        // with the name wins; a pair without "=" is skipped.
        const auto end = cookie_header.find(';');
        const auto pair = trimmed(cookie_header.substr(0, end));
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name) {
            return trimmed(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos) break;
        cookie_header.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string token_cookie_name(unsigned short port) { return "velkdaq-token-" + std::to_string(port); }

bool tokens_equal(std::string_view presented, std::string_view expected) {
    // Every byte of the expected token is visited whatever the presented text holds.
    unsigned difference = presented.size() == expected.size() ? 0u : 1u;
    // The loop runs over the expected length and reads missing bytes as zero, so a short text is
    // never read past its end; the length difference noted above already makes it unequal.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto other = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
        difference |= other ^ static_cast<unsigned char>(expected[i]);
    }
    volatile unsigned result = difference;
    return result == 0;
}

} // namespace velk
