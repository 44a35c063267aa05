// The serial ports the kernel knows: every terminal class entry backed by a device (native ports,
// USB-serial adapters, modems), leaving out virtual consoles and pseudo-terminals.
#include "connection/device_list.hpp"

#include <algorithm>
#include <system_error>

namespace velk {

Result<std::vector<DeviceListEntry>, ConnectionError>
list_serial_devices(const std::filesystem::path &tty_class) {
    std::error_code error;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(tty_class, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (std::filesystem::exists(it->path() / "device", ignored))
            names.push_back(it->path().filename().string());
    }
    if (auto listed = succeed_or(!error, ConnectionError::ListDevicesFailed, "list_serial_devices");
        !listed) {
        return fail(listed.error());
    }
    std::sort(names.begin(), names.end());
    std::vector<DeviceListEntry> entries;
    for (const auto &name : names) entries.push_back(SerialDeviceEntry{"/dev/" + name});
    return entries;
}

} // namespace velk
