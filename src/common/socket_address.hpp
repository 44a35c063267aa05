#pragma once
// Socket addresses as people read them in log lines and URLs: "127.0.0.1:8000", "[::1]:8000".
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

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

} // namespace velk
