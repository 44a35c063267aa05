/*
 * Turns a device list entry into JSON: the alternative the variant holds decides both the single
 * key and the `fields` overload that fills the object under it.
 */
#include "connection/device_list_entry.hpp"

#include <boost/json/object.hpp>

namespace velk {

namespace json = boost::json;

namespace {

json::object fields(const SerialDeviceEntry &entry) {
    return {{"port", entry.port}};
}

json::object fields(const D2xxDeviceEntry &entry) {
    return {{"serial_number", entry.serial_number},
            {"com_port", json::value_from(entry.com_port)},
            {"index", entry.index},
            {"description", entry.description}};
}

json::object fields(const D3xxDeviceEntry &entry) {
    return {{"serial_number", entry.serial_number}, {"description", entry.description}};
}

// Looked up by the variant's `index()`, so the order must follow the alternatives of
// `DeviceListEntry`: a `D2xxDeviceEntry` has index 1.
constexpr const char *tags[] = {"Serial", "D2xx", "D3xx"};

} // namespace

void tag_invoke(json::value_from_tag, json::value &out, const DeviceListEntry &entry) {
    out = json::object{
        {tags[entry.index()], std::visit([](const auto &member) { return fields(member); }, entry)}};
}

} // namespace velk
