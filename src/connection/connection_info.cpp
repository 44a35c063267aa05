/*
 * Supplies the conversions that Boost.JSON's `value_from` finds by argument-dependent lookup, one
 * for each kind of link and one for the variant, which passes the held member on to its own
 * conversion.
 */
#include "connection/connection_info.hpp"

#include <boost/json/object.hpp>

namespace velk {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value &out, const UdpConnectionInfo &info) {
    // A Boost.JSON object keeps insertion order, so the order of this list is the order of the
    // keys in the output.
    out = json::object{{"board_ip", info.board_ip},
                       {"board_port", info.board_port},
                       {"receiver_ip", info.receiver_ip},
                       {"receiver_port", info.receiver_port}};
}

void tag_invoke(json::value_from_tag, json::value &out, const SerialConnectionInfo &info) {
    out = json::object{{"port", info.port}, {"baud_rate", info.baud_rate}, {"rts_cts", info.rts_cts}};
}

void tag_invoke(json::value_from_tag, json::value &out, const D2xxConnectionInfo &info) {
    // `value_from` turns an empty optional into null, so the `com_port` key is present even
    // without a number.
    out = json::object{{"serial_number", info.serial_number},
                       {"com_port", json::value_from(info.com_port)},
                       {"baud_rate", info.baud_rate},
                       {"rts_cts", info.rts_cts}};
}

void tag_invoke(json::value_from_tag, json::value &out, const D3xxConnectionInfo &info) {
    out = json::object{{"serial_number", info.serial_number}, {"description", info.description}};
}

void tag_invoke(json::value_from_tag, json::value &out, const ConnectionInfo &info) {
    std::visit([&](const auto &member) { out = json::value_from(member); }, info);
}

} // namespace velk
