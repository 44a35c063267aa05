// The D2XX devices attached to the machine, from the library's device information list.
#include "connection/d2xx_library.hpp"
#include "connection/device_list.hpp"

#include <algorithm>
#include <cstring>

namespace velk {

namespace {

template <std::size_t N> std::string text_of(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// Opens and closes the device at once. No COM port number exists on this platform, so the outcome does
// not change the entry; a device that is in use (the server's own, for one) simply fails to open.
void probe_com_port(const D2xxLibrary &library, const std::string &serial_number) {
    d2xx::Handle handle = nullptr;
    if (d2xx::succeeded(library.open_ex(const_cast<char *>(serial_number.c_str()),
                                        d2xx::open_by_serial_number, &handle))) {
        library.close(handle);
    }
}

} // namespace

Result<std::vector<DeviceListEntry>, ConnectionError> list_d2xx_devices() {
    const auto library = D2xxLibrary::load();
    std::vector<d2xx::DeviceRecord> records;
    d2xx::Number count = 0, filled = 0;
    const auto read_list = [&] {
        if (!library || !d2xx::succeeded(library->create_device_info_list(&count))) return false;
        records.resize(std::max<d2xx::Number>(count, 1));
        filled = count;
        return d2xx::succeeded(library->get_device_info_list(records.data(), &filled));
    };
    if (auto listed = succeed_or(read_list(), ConnectionError::ListDevicesFailed, "list_d2xx_devices");
        !listed) {
        return fail(listed.error());
    }
    std::vector<DeviceListEntry> entries;
    for (std::size_t index = 0; index < std::min(filled, count); ++index) {
        const auto &record = records[index];
        std::string serial_number = text_of(record.serial_number);
        if (serial_number.empty()) continue;
        probe_com_port(*library, serial_number);
        entries.push_back(
            D2xxDeviceEntry{std::move(serial_number), std::nullopt, index, text_of(record.description)});
    }
    return entries;
}

} // namespace velk
