// A simulated D2XX library for the tests: it implements the calls the system declares, over device
// records held in memory.
#include "d2xx_sim.h"
#include "connection/d2xx_api.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

using namespace velk::d2xx;

namespace {

constexpr Status device_not_found = 2, device_not_opened = 3, io_error = 4, invalid_parameter = 6;

// FT_Close changes only `open`, so bytes still in to_host and both time-outs are found again after
// reopening. The time-outs start at zero, so a read before FT_SetTimeouts does not wait.
struct Device {
    std::string serial_number;
    std::string description;
    bool open = false;
    std::deque<unsigned char> to_host;
    std::chrono::milliseconds read_timeout{0}, write_timeout{0};
};

// One mutex guards all these fields, the devices included. One condition variable serves all
// devices, so wakers use notify_all and each waiter tests its own condition again.
struct Simulation {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Device> devices;
    std::string calls;
    bool fail_pending = false;
    std::string failing_call; // empty: any call
    unsigned long write_limit = std::numeric_limits<unsigned long>::max();
};

Simulation sim;

// Records the call and tells whether it is the one made to fail; called under the lock.
bool call_fails(const std::string &name, const std::string &arguments) {
    sim.calls += name + "(" + arguments + ")\n";
    if (!sim.fail_pending || !(sim.failing_call.empty() || sim.failing_call == name)) return false;
    // The first matching call uses the failure up: armed for FT_Read, it lets an FT_Write pass and
    // stays armed, fails the next FT_Read, then is gone.
    sim.fail_pending = false;
    return true;
}

// Taking unsigned long makes unsigned char arguments print as numbers: {8, 0, 1} gives "8, 0, 1",
// not raw characters.
std::string list(std::initializer_list<unsigned long> values) {
    std::string text;
    for (auto value : values) text += (text.empty() ? "" : ", ") + std::to_string(value);
    return text;
}

// Handles are positions in the record list plus one, so that no handle is null.
Device *open_device(Handle handle) {
    const auto position = reinterpret_cast<std::uintptr_t>(handle);
    if (position == 0 || position > sim.devices.size()) return nullptr;
    Device &device = sim.devices[position - 1];
    return device.open ? &device : nullptr;
}

// The text is cut to capacity - 1 bytes and the zeroed rest ends it: capacity 16 takes 15 of 20
// characters. The capacity must be at least 1, as 0 - 1 would wrap.
void copy_text(char *out, std::size_t capacity, const std::string &text) {
    std::memset(out, 0, capacity);
    std::memcpy(out, text.data(), std::min(text.size(), capacity - 1));
}

// One call on an open device: recorded, failed when made to fail, refused for a handle that names no
// open device, else `body` with the device and the held lock (which a waiting call releases meanwhile).
template <class Body>
Status on_device(Handle handle, const std::string &name, const std::string &arguments, Body body) {
    std::unique_lock lock(sim.mutex);
    // This comes before the handle is looked up, so a call made to fail returns io_error even for
    // a bad handle, and a call with a bad handle is still recorded.
    if (call_fails(name, arguments)) return io_error;
    Device *device = open_device(handle);
    if (!device) return invalid_parameter;
    return body(*device, lock);
}

} // namespace

extern "C" {

void velk_d2xx_sim_reset(void) {
    std::lock_guard lock(sim.mutex);
    sim.devices.clear();
    sim.calls.clear();
    // failing_call can keep its old value, since it is read only while fail_pending is set and
    // velk_d2xx_sim_fail_next writes both.
    sim.fail_pending = false;
    sim.write_limit = std::numeric_limits<unsigned long>::max();
}

void velk_d2xx_sim_add_device(const char *serial_number, const char *description) {
    std::lock_guard lock(sim.mutex);
    Device device;
    device.serial_number = serial_number;
    device.description = description;
    sim.devices.push_back(std::move(device));
}

void velk_d2xx_sim_board_send(const char *serial_number, const unsigned char *bytes, unsigned long count) {
    {
        std::lock_guard lock(sim.mutex);
        // Each device with this serial number gets the bytes, open or not, so a test can queue
        // them before FT_OpenEx.
        for (auto &device : sim.devices) {
            if (device.serial_number == serial_number)
                device.to_host.insert(device.to_host.end(), bytes, bytes + count);
        }
    }
    sim.arrived.notify_all();
}

void velk_d2xx_sim_fail_next(const char *call) {
    std::lock_guard lock(sim.mutex);
    sim.fail_pending = true;
    // Null becomes the empty name, which matches whatever call comes next. A second request
    // replaces one still pending.
    sim.failing_call = call ? call : "";
}

void velk_d2xx_sim_set_write_limit(unsigned long bytes) {
    std::lock_guard lock(sim.mutex);
    sim.write_limit = bytes;
}

unsigned long velk_d2xx_sim_calls(char *out, unsigned long capacity) {
    std::lock_guard lock(sim.mutex);
    if (out && capacity > 0) copy_text(out, capacity, sim.calls);
    // This is the full length whatever was copied, without the ending zero: a call with null gives
    // the size, and a buffer one byte larger holds it all.
    return sim.calls.size();
}

int velk_d2xx_sim_open_count(void) {
    std::lock_guard lock(sim.mutex);
    return static_cast<int>(
        std::count_if(sim.devices.begin(), sim.devices.end(), [](const Device &d) { return d.open; }));
}

Status FT_CreateDeviceInfoList(Number *count) {
    std::lock_guard lock(sim.mutex);
    if (call_fails("FT_CreateDeviceInfoList", "")) return io_error;
    *count = sim.devices.size();
    return ok;
}

Status FT_GetDeviceInfoList(DeviceRecord *records, Number *count) {
    std::lock_guard lock(sim.mutex);
    if (call_fails("FT_GetDeviceInfoList", "")) return io_error;
    // *count is the room in `records` on entry and the number filled on return: room for 4 with 2
    // devices gives 2.
    const std::size_t filled = std::min<std::size_t>(*count, sim.devices.size());
    for (std::size_t i = 0; i < filled; ++i) {
        DeviceRecord &record = records[i];
        record = DeviceRecord{};
        copy_text(record.serial_number, sizeof record.serial_number, sim.devices[i].serial_number);
        copy_text(record.description, sizeof record.description, sim.devices[i].description);
    }
    *count = filled;
    return ok;
}

Status FT_OpenEx(void *identifier, Number how, Handle *handle) {
    std::lock_guard lock(sim.mutex);
    const std::string serial_number = static_cast<const char *>(identifier);
    if (call_fails("FT_OpenEx", serial_number + ", " + std::to_string(how))) return io_error;
    if (how != open_by_serial_number) return invalid_parameter;
    for (std::size_t i = 0; i < sim.devices.size(); ++i) {
        Device &device = sim.devices[i];
        if (device.serial_number.empty() || device.serial_number != serial_number) continue;
        // The first match decides: if it is already open the search ends here, even if a later
        // record has the same serial number.
        if (device.open) return device_not_opened;
        device.open = true;
        *handle = reinterpret_cast<Handle>(i + 1);
        return ok;
    }
    return device_not_found;
}

Status FT_Close(Handle handle) {
    return on_device(handle, "FT_Close", "", [](Device &device, auto &) {
        device.open = false;
        return ok;
    });
}

Status FT_SetDataCharacteristics(Handle handle, unsigned char word_length, unsigned char stop_bits,
                                 unsigned char parity) {
    return on_device(handle, "FT_SetDataCharacteristics", list({word_length, stop_bits, parity}),
                     [](Device &, auto &) { return ok; });
}

Status FT_SetBaudRate(Handle handle, Number baud_rate) {
    return on_device(handle, "FT_SetBaudRate", list({baud_rate}), [](Device &, auto &) { return ok; });
}

Status FT_SetTimeouts(Handle handle, Number read_ms, Number write_ms) {
    return on_device(handle, "FT_SetTimeouts", list({read_ms, write_ms}), [&](Device &device, auto &) {
        device.read_timeout = std::chrono::milliseconds(read_ms);
        device.write_timeout = std::chrono::milliseconds(write_ms);
        return ok;
    });
}

Status FT_SetFlowControl(Handle handle, unsigned short flow, unsigned char xon, unsigned char xoff) {
    return on_device(handle, "FT_SetFlowControl", list({flow, xon, xoff}),
                     [](Device &, auto &) { return ok; });
}

Status FT_Purge(Handle handle, Number buffers) {
    return on_device(handle, "FT_Purge", list({buffers}), [&](Device &device, auto &) {
        // Written bytes go straight back to to_host and wait in no queue of their own, so only the
        // receive bit has something to clear.
        if (buffers & purge_receive) device.to_host.clear();
        return ok;
    });
}

Status FT_Write(Handle handle, void *bytes, Number count, Number *written) {
    const Status status = on_device(handle, "FT_Write", list({count}), [&](Device &device, auto &lock) {
        // The limit holds for each call anew: with a limit of 3, a write of 10 returns ok with
        // *written at 3, and only those 3 bytes come back.
        const Number accepted = std::min(count, sim.write_limit);
        // A write that takes nothing lasts the whole write time-out. The predicate looks at the
        // clock alone, so a notification for arriving bytes does not cut the wait short.
        if (accepted == 0) {
            const auto until = std::chrono::steady_clock::now() + device.write_timeout;
            sim.arrived.wait_until(lock, until, [&] { return std::chrono::steady_clock::now() >= until; });
        }
        // The board sends back what it is sent.
        const auto *data = static_cast<const unsigned char *>(bytes);
        device.to_host.insert(device.to_host.end(), data, data + accepted);
        *written = accepted;
        return ok;
    });
    // The echoed bytes may be what an FT_Read on another thread waits for; on_device has released
    // the lock by now.
    sim.arrived.notify_all();
    return status;
}

Status FT_Read(Handle handle, void *buffer, Number size, Number *read) {
    return on_device(handle, "FT_Read", list({size}), [&](Device &device, auto &lock) {
        // Returns when the buffer can be filled or the read time-out has passed, with what is there.
        sim.arrived.wait_for(lock, device.read_timeout, [&] { return device.to_host.size() >= size; });
        const std::size_t got = std::min<std::size_t>(size, device.to_host.size());
        std::copy_n(device.to_host.begin(), got, static_cast<unsigned char *>(buffer));
        device.to_host.erase(device.to_host.begin(),
                             device.to_host.begin() + static_cast<std::ptrdiff_t>(got));
        *read = got;
        return ok;
    });
}

Status FT_GetDeviceInfo(Handle handle, Number *type, Number *id, char *serial_number, char *description,
                        void *) {
    return on_device(handle, "FT_GetDeviceInfo", "", [&](Device &device, auto &) {
        *type = 0;
        *id = 0;
        // copy_text zeroes the whole capacity, so the caller's buffers must have the full size
        // however short the texts are.
        copy_text(serial_number, sizeof DeviceRecord::serial_number, device.serial_number);
        copy_text(description, description_capacity, device.description);
        return ok;
    });
}

} // extern "C"
