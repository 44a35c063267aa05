#pragma once
// The description of an open board link that the info route returns. In JSON a `ConnectionInfo` is the
// object of its member alone, without a key naming the kind; keys keep the order of the fields.
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velk {

struct UdpConnectionInfo {
    std::string board_ip; // peer address, address part only
    std::uint16_t board_port = 0;
    std::string receiver_ip; // local address, address part only
    std::uint16_t receiver_port = 0;
    friend bool operator==(const UdpConnectionInfo &, const UdpConnectionInfo &) = default;
};

struct SerialConnectionInfo {
    std::string port;
    std::uint32_t baud_rate = 0;
    bool rts_cts = false;
    friend bool operator==(const SerialConnectionInfo &, const SerialConnectionInfo &) = default;
};

struct D2xxConnectionInfo {
    std::string serial_number;
    std::optional<std::uint32_t> com_port; // no COM port numbers on this platform: always empty
    std::uint32_t baud_rate = 0;
    bool rts_cts = false;
    friend bool operator==(const D2xxConnectionInfo &, const D2xxConnectionInfo &) = default;
};

struct D3xxConnectionInfo {
    std::string serial_number;
    std::string description; // empty when the device does not tell
    friend bool operator==(const D3xxConnectionInfo &, const D3xxConnectionInfo &) = default;
};

using ConnectionInfo =
    std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo>;

void tag_invoke(boost::json::value_from_tag, boost::json::value &json, const UdpConnectionInfo &info);
void tag_invoke(boost::json::value_from_tag, boost::json::value &json, const SerialConnectionInfo &info);
void tag_invoke(boost::json::value_from_tag, boost::json::value &json, const D2xxConnectionInfo &info);
void tag_invoke(boost::json::value_from_tag, boost::json::value &json, const D3xxConnectionInfo &info);
void tag_invoke(boost::json::value_from_tag, boost::json::value &json, const ConnectionInfo &info);

} // namespace velk
