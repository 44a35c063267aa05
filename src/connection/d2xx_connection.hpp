#pragma once
// A board behind a USB bridge chip driven through the D2XX vendor library, opened by the chip's serial
// number. Copies share the device, which closes when the last copy is dropped.
//
// Every operation except `info` calls the device and may wait for it (a read up to the read time-out, a
// write up to the write time-out per call): call them from the pool for blocking work, never from a
// thread of the asynchronous runtime. Each device call holds the device lock for that call alone.
#include "connection/connection_error.hpp"
#include "connection/connection_info.hpp"
#include "connection/d2xx_library.hpp"
#include "connection/guarded_device.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velk {

class D2xxConnection {
  public:
    // Opens the device with 8 data bits, 1 stop bit, no parity, `baud_rate`, read and write time-outs of
    // 5 ms and no flow control. `ConnectFailed` when the library or the device cannot be opened,
    // `ConfigureFailed` (device closed again) when a setting is refused.
    static Result<D2xxConnection, ConnectionError> open(const std::string &serial_number,
                                                        std::uint32_t baud_rate);

    // The settings last applied, without a device call.
    D2xxConnectionInfo info() const;
    // The description text the device reports; `Other` when it does not answer.
    Result<std::string, ConnectionError> description() const;

    Result<void, ConnectionError> set_baud_rate(std::uint32_t baud_rate);
    // Whole milliseconds, fractions dropped; a time-out that is negative or does not fit 32 bits is
    // `ConfigureFailed` without a device call.
    Result<void, ConnectionError> set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write);
    Result<void, ConnectionError> set_flow_control_rts_cts(bool enabled);
    Result<void, ConnectionError> clear_input_buffer();
    Result<void, ConnectionError> clear_output_buffer();

    // Writes every byte, one device call after another while each accepts some; `Timeout` when a call
    // fails or accepts nothing within the device's write time-out.
    Result<void, ConnectionError> send(std::span<const std::uint8_t> bytes) const;
    // What arrived within the read time-out, at most `buffer.size()` bytes (0 for nothing); `Dropped`
    // when the read fails.
    Result<std::size_t, ConnectionError> recv(std::span<std::uint8_t> buffer) const;

    const std::string &serial_number() const { return serial_number_; }
    std::string debug() const;

  private:
    // The settings, each logged in its own span inside `parent` (empty: none).
    Result<void, ConnectionError> set_baud_rate(std::uint32_t baud_rate, std::string_view parent);
    Result<void, ConnectionError> set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                               std::string_view parent);
    Result<void, ConnectionError> set_flow_control_rts_cts(bool enabled, std::string_view parent);

    struct Device {
        Device(std::shared_ptr<const D2xxLibrary> library, d2xx::Handle handle)
            : library(std::move(library)), handle(handle) {}
        Device(const Device &) = delete;
        Device &operator=(const Device &) = delete;
        ~Device() { library->close(handle); }
        std::shared_ptr<const D2xxLibrary> library;
        d2xx::Handle handle;
    };
    struct Shared {
        Shared(std::shared_ptr<const D2xxLibrary> library, d2xx::Handle handle, std::uint32_t baud_rate)
            : device(std::move(library), handle), baud_rate(baud_rate) {}
        GuardedDevice<Device> device;
        // Mirrors of the settings the device accepted, so that `info` needs no device call.
        std::atomic<std::uint32_t> baud_rate;
        std::atomic<bool> rts_cts_enabled{false};
    };

    D2xxConnection(std::shared_ptr<Shared> shared, std::string serial_number)
        : shared_(std::move(shared)), serial_number_(std::move(serial_number)) {}

    // Makes one library call under the device lock; true when it reports success.
    template <class Call> bool device_call(Call call) const {
        return shared_->device.with(
            [&](Device &device) { return d2xx::succeeded(call(*device.library, device.handle)); });
    }

    std::shared_ptr<Shared> shared_;
    std::string serial_number_;
};

} // namespace velk
