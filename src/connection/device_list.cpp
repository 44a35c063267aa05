/*
 * Joins what the separate listers found into one listing, so that a source that cannot be read
 * hides none of the devices the others found, and builds the matching entry for a link that is
 * already open.
 */
#include "connection/device_list.hpp"

#include "connection/connection.hpp"

namespace velk {

DeviceListing join_device_lists(std::span<const DeviceListing> listings) {
    std::vector<DeviceListEntry> entries;
    bool any_listed = false;
    for (const auto &listing : listings) {
        if (!listing) continue;
        any_listed = true;
        entries.insert(entries.end(), listing->begin(), listing->end());
    }
    // A lister that succeeds with nothing counts as listed: one empty list beside two failures
    // gives an empty list, not an error.
    if (!any_listed) return fail(ConnectionError::ListDevicesFailed);
    return entries;
}

DeviceListing list_devices() {
    // A braced list is evaluated left to right: the listers run one after the other, in this order.
    const DeviceListing listings[] = {list_serial_devices(), list_d2xx_devices(), list_d3xx_devices()};
    return join_device_lists(listings);
}

std::optional<DeviceListEntry> entry_from_connection(const Connection &connection) {
    const auto &link = connection.link();
    if (const auto *serial = std::get_if<SerialConnection>(&link)) return SerialDeviceEntry{serial->port()};
    if (const auto *d2xx = std::get_if<D2xxConnection>(&link)) {
        auto description = d2xx->description();
        if (!description) return std::nullopt;
        return D2xxDeviceEntry{d2xx->serial_number(), std::nullopt, 0, std::move(*description)};
    }
    return std::nullopt;
}

} // namespace velk
