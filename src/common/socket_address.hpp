#pragma once
// Socket addresses as people read them in log lines and URLs: "127.0.0.1:8000", "[::1]:8000".
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

inline std::string address_text(const boost::asio::ip::address &address, unsigned short port) {
    const auto host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

inline std::string address_text(const boost::asio::ip::tcp::endpoint &endpoint) {
    return address_text(endpoint.address(), endpoint.port());
}

inline std::string address_text(const boost::asio::ip::udp::endpoint &endpoint) {
    return address_text(endpoint.address(), endpoint.port());
}

// Whether an IPv6 address may name its interface ("fe80::1%eth0"): an address the server listens on may,
// a board's address in a request may not.
enum class Zone { Refused, Allowed };

// The host part of a socket address: an IPv4 address in dotted form or an IPv6 address in square
// brackets; host names and anything else are nothing.
inline std::optional<boost::asio::ip::address> parse_host_address(std::string_view host, Zone zone = Zone::Refused) {
    boost::system::error_code error;
    boost::asio::ip::address address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (zone == Zone::Refused && host.find('%') != std::string_view::npos) return std::nullopt;
        address = boost::asio::ip::make_address_v6(std::string(host), error);
    } else {
        address = boost::asio::ip::make_address_v4(std::string(host), error);
    }
    if (error) return std::nullopt;
    return address;
}

// "{HOST}:{PORT}" with a host as `parse_host_address` takes it and a port of decimal digits.
inline std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || port_text.size() > 5 || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535) {
        return std::nullopt;
    }
    const auto address = parse_host_address(host);
    if (!address) return std::nullopt;
    return boost::asio::ip::udp::endpoint(*address, static_cast<unsigned short>(port));
}

} // namespace velk
