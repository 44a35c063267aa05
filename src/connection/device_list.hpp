#pragma once
// The devices attached to the machine: serial ports, D2XX devices and D3XX devices. Listing makes
// blocking calls into the operating system and the vendor library and takes no lock: run it on the
// pool for blocking work.
#include "connection/connection_error.hpp"
#include "connection/device_list_entry.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace velk {

class Connection;

using DeviceListing = Result<std::vector<DeviceListEntry>, ConnectionError>;

// Each lister fails with `ListDevicesFailed` (logged) when its source cannot be read; finding nothing
// is an empty list.
DeviceListing list_serial_devices(const std::filesystem::path &tty_class = "/sys/class/tty");
DeviceListing list_d2xx_devices();
DeviceListing list_d3xx_devices(); // always fails: no D3XX library is loaded on this platform

// The entries of `listings` in order; `ListDevicesFailed` only when every one of them failed.
DeviceListing join_device_lists(std::span<const DeviceListing> listings);

// Serial ports, then D2XX devices, then D3XX devices, each lister run to its end before the next.
DeviceListing list_devices();

// The entry describing an open link: a serial port by its name, a D2XX device with index 0 and the
// description read from it (nothing when it cannot be read; this waits for the device lock). UDP and
// D3XX links have none.
std::optional<DeviceListEntry> entry_from_connection(const Connection &connection);

} // namespace velk
