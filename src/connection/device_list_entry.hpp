#pragma once
// One device attached to the machine, as the device list shows it. In JSON an entry is an object with
// one key, the kind ("Serial", "D2xx" or "D3xx"), whose value holds the fields in order.
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velk {

struct SerialDeviceEntry {
    std::string port;
    friend bool operator==(const SerialDeviceEntry &, const SerialDeviceEntry &) = default;
};

struct D2xxDeviceEntry {
    std::string serial_number;
    std::optional<std::uint32_t> com_port; // no COM port numbers on this platform: always empty
    std::uint64_t index = 0;               // position in the D2XX enumeration; 0 for the open device
    std::string description;
    friend bool operator==(const D2xxDeviceEntry &, const D2xxDeviceEntry &) = default;
};

struct D3xxDeviceEntry {
    std::string serial_number;
    std::string description;
    friend bool operator==(const D3xxDeviceEntry &, const D3xxDeviceEntry &) = default;
};

using DeviceListEntry = std::variant<SerialDeviceEntry, D2xxDeviceEntry, D3xxDeviceEntry>;

void tag_invoke(boost::json::value_from_tag, boost::json::value &json, const DeviceListEntry &entry);

} // namespace velk
