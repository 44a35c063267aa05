#pragma once
// The calls of the D2XX vendor library that this system makes, declared by this system from what it
// needs of them. The simulated library of the tests implements the same declarations.
//
// Every count, setting and status is an `unsigned long` and every count the library writes back goes
// into a zeroed `unsigned long`: on 64-bit little-endian Linux that reads a 32-bit and a 64-bit integer
// of the library alike, so the system does not depend on the width the library chose.
#include <cstdint>

namespace velk::d2xx {

extern "C" {

using Handle = void *;
using Status = unsigned long;
using Number = unsigned long;

// One record of the device information list.
struct DeviceRecord {
    std::uint32_t flags;
    std::uint32_t type;
    std::uint32_t id;
    std::uint32_t location;
    char serial_number[16];
    char description[64];
    Handle handle;
};

using CreateDeviceInfoList = Status(Number *count);
using GetDeviceInfoList = Status(DeviceRecord *records, Number *count);
using OpenEx = Status(void *identifier, Number how, Handle *handle);
using Close = Status(Handle handle);
using SetDataCharacteristics = Status(Handle handle, unsigned char word_length, unsigned char stop_bits,
                                      unsigned char parity);
using SetBaudRate = Status(Handle handle, Number baud_rate);
using SetTimeouts = Status(Handle handle, Number read_ms, Number write_ms);
using SetFlowControl = Status(Handle handle, unsigned short flow, unsigned char xon, unsigned char xoff);
using Purge = Status(Handle handle, Number buffers);
using Write = Status(Handle handle, void *bytes, Number count, Number *written);
using Read = Status(Handle handle, void *buffer, Number size, Number *read);
using GetDeviceInfo = Status(Handle handle, Number *type, Number *id, char *serial_number, char *description,
                             void *reserved);

} // extern "C"

constexpr Status ok = 0;
// Any status but `ok` is a failure; only the low 32 bits carry it.
inline bool succeeded(Status status) {
    return static_cast<std::uint32_t>(status) == ok;
}

constexpr Number open_by_serial_number = 1;
constexpr unsigned char eight_bits = 8, one_stop_bit = 0, no_parity = 0;
constexpr unsigned short flow_rts_cts = 0x0100, flow_none = 0x0000;
constexpr Number purge_receive = 1, purge_transmit = 2;
// The description that FT_GetDeviceInfo writes, at most, without its terminating NUL.
constexpr unsigned description_capacity = 64;

} // namespace velk::d2xx
