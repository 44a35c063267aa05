/*
 * Opens a D2XX device by its serial number and drives it through the vendor library. Once the
 * device is open, the calls here reach it through `device_call`, which hands a lambda the library
 * and the handle. Opening sets the data format and then applies baud rate, time-outs and flow
 * control through the same setters that serve later changes. The last accepted baud rate and flow
 * control are kept in the state that copies share, and `info` and `debug` report them from there
 * without asking the device.
 */
#include "connection/d2xx_connection.hpp"

#include "common/log_span.hpp"

#include "common/log_text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace velk {

namespace {

// Applied to reads and writes alike by `open`, and in force until `set_timeouts` replaces it.
constexpr auto default_timeout = std::chrono::milliseconds(5);

// Rounds toward zero, so 1,999,999 ns becomes 1 ms. The count must then lie between 0 and
// 4,294,967,295, which fits the library's integer whether that is 32 or 64 bits wide; otherwise
// the result is empty.
std::optional<d2xx::Number> whole_milliseconds(std::chrono::nanoseconds duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<d2xx::Number>(ms);
}

// The first failure of `steps`, run in order, or success.
template <class... Steps> Result<void, ConnectionError> in_order(Steps &&...steps) {
    // Starts as success. The comma fold runs from left to right, and once a step has failed the
    // conditional carries that failure along without calling the later steps.
    Result<void, ConnectionError> outcome;
    ((outcome = outcome ? steps() : outcome), ...);
    return outcome;
}

} // namespace

Result<D2xxConnection, ConnectionError> D2xxConnection::open(const std::string &serial_number,
                                                             std::uint32_t baud_rate) {
    // Also the parent of the spans of the setters that `open` calls, whose records then begin
    // "new{...}:set_baud_rate{...}".
    const std::string span =
        fmt::format("new{{serial={}, baud_rate={}}}", quoted_loggable(serial_number), baud_rate);
    server_logger().info("{}: Attempting to connect D2XX device", span);
    const auto refused = [&](ConnectionError error) -> Result<D2xxConnection, ConnectionError> {
        log_failure(span, error);
        return fail(error);
    };
    // The library takes the serial number as a C string: one with a NUL inside would name another device.
    if (serial_number.find('\0') != std::string::npos) return refused(ConnectionError::ConnectFailed);
    auto library = D2xxLibrary::load();
    if (!library) return refused(ConnectionError::ConnectFailed);
    d2xx::Handle handle = nullptr;
    // The cast is needed because the library declares the identifier as a non-const pointer.
    if (!d2xx::succeeded(library->open_ex(const_cast<char *>(serial_number.c_str()),
                                          d2xx::open_by_serial_number, &handle))) {
        return refused(ConnectionError::ConnectFailed);
    }
    // The handle goes into the shared state before any further step can fail, so that a later
    // refusal, which drops `connection`, also lets go of the device.
    D2xxConnection connection(std::make_shared<Shared>(std::move(library), handle, baud_rate), serial_number);
    // The data format is set here once; none of the setters below changes it.
    if (!connection.device_call([](const D2xxLibrary &l, d2xx::Handle h) {
            return l.set_data_characteristics(h, d2xx::eight_bits, d2xx::one_stop_bit, d2xx::no_parity);
        })) {
        return refused(ConnectionError::ConfigureFailed);
    }
    // RTS/CTS is switched off explicitly, so that the device agrees with the recorded flag
    // whatever state it was in.
    auto configured = in_order([&] { return connection.set_baud_rate(baud_rate, span); },
                               [&] { return connection.set_timeouts(default_timeout, default_timeout, span); },
                               [&] { return connection.set_flow_control_rts_cts(false, span); });
    // The setter has already logged its failure under its nested span; this adds the record of the
    // opening itself.
    if (!configured) return refused(configured.error());
    return connection;
}

D2xxConnectionInfo D2xxConnection::info() const {
    // The two values are loaded separately, so a setter running meanwhile may show in one and not
    // yet in the other.
    return {serial_number_, std::nullopt, shared_->baud_rate.load(), shared_->rts_cts_enabled.load()};
}

Result<std::string, ConnectionError> D2xxConnection::description() const {
    // Room beyond what the library writes, so that a text without its NUL still ends inside the buffer.
    char serial[2 * d2xx::description_capacity] = {};
    char description[2 * d2xx::description_capacity] = {};
    d2xx::Number type = 0, id = 0;
    // The type, the id and the serial number are received only because the call writes them; the
    // description alone is returned.
    if (!device_call([&](const D2xxLibrary &l, d2xx::Handle h) {
            return l.get_device_info(h, &type, &id, serial, description, nullptr);
        })) {
        return fail(ConnectionError::Other);
    }
    // Takes at most 64 characters, so a description that fills its whole room without a NUL is
    // returned complete.
    return std::string(description, ::strnlen(description, d2xx::description_capacity));
}

Result<void, ConnectionError> D2xxConnection::set_baud_rate(std::uint32_t baud_rate) {
    return set_baud_rate(baud_rate, {});
}

Result<void, ConnectionError> D2xxConnection::set_baud_rate(std::uint32_t baud_rate, std::string_view parent) {
    const std::string span = nested_span(parent, fmt::format("set_baud_rate{{baud_rate={}}}", baud_rate));
    server_logger().info("{}: Setting baud rate", span);
    const bool accepted =
        device_call([&](const D2xxLibrary &l, d2xx::Handle h) { return l.set_baud_rate(h, baud_rate); });
    // Recorded only after the device accepts it, so a refused rate leaves the earlier one in
    // `info` and `debug`.
    if (accepted) shared_->baud_rate = baud_rate;
    return succeed_or(accepted, ConnectionError::ConfigureFailed, span);
}

Result<void, ConnectionError> D2xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                           std::chrono::nanoseconds write) {
    return set_timeouts(read, write, {});
}

Result<void, ConnectionError> D2xxConnection::set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                                           std::string_view parent) {
    const std::string span =
        nested_span(parent, fmt::format("set_timeouts{{read={}ns, write={}ns}}", read.count(), write.count()));
    // Both durations are converted before the device is touched: if either is out of range, the
    // call is not made, neither time-out changes, and the outcome is `ConfigureFailed`.
    const auto read_ms = whole_milliseconds(read), write_ms = whole_milliseconds(write);
    const bool accepted = read_ms && write_ms && device_call([&](const D2xxLibrary &l, d2xx::Handle h) {
                              return l.set_timeouts(h, *read_ms, *write_ms);
                          });
    return succeed_or(accepted, ConnectionError::ConfigureFailed, span);
}

Result<void, ConnectionError> D2xxConnection::set_flow_control_rts_cts(bool enabled) {
    return set_flow_control_rts_cts(enabled, {});
}

Result<void, ConnectionError> D2xxConnection::set_flow_control_rts_cts(bool enabled, std::string_view parent) {
    const std::string span = nested_span(parent, fmt::format("set_flow_control_rts_cts{{enabled={}}}", enabled));
    server_logger().debug("{}: Setting flow control (RTS/CTS) to {}", span, enabled);
    const bool accepted = device_call([&](const D2xxLibrary &l, d2xx::Handle h) {
        // The two zeros are the XON and XOFF characters, which neither of these modes uses.
        return l.set_flow_control(h, enabled ? d2xx::flow_rts_cts : d2xx::flow_none, 0, 0);
    });
    if (accepted) shared_->rts_cts_enabled = enabled;
    return succeed_or(accepted, ConnectionError::ConfigureFailed, span);
}

Result<void, ConnectionError> D2xxConnection::clear_input_buffer() {
    // Purges the receive side alone; bytes waiting to be sent stay queued.
    const bool purged =
        device_call([](const D2xxLibrary &l, d2xx::Handle h) { return l.purge(h, d2xx::purge_receive); });
    return succeed_or(purged, ConnectionError::Other, "clear_input_buffer");
}

Result<void, ConnectionError> D2xxConnection::clear_output_buffer() {
    const bool purged =
        device_call([](const D2xxLibrary &l, d2xx::Handle h) { return l.purge(h, d2xx::purge_transmit); });
    return succeed_or(purged, ConnectionError::Other, "clear_output_buffer");
}

Result<void, ConnectionError> D2xxConnection::send(std::span<const std::uint8_t> bytes) const {
    // The library may take fewer bytes than offered: if it takes 4 of 10, the next round offers
    // the other 6. Empty input succeeds without a call.
    while (!bytes.empty()) {
        const auto count = static_cast<d2xx::Number>(
            std::min<std::size_t>(bytes.size(), std::numeric_limits<std::uint32_t>::max()));
        d2xx::Number written = 0;
        const bool accepted = device_call([&](const D2xxLibrary &l, d2xx::Handle h) {
            return l.write(h, const_cast<std::uint8_t *>(bytes.data()), count, &written);
        });
        // A write that takes nothing counts as timed out, which also keeps the loop from spinning.
        // A count above the one offered must not reach `subspan`, where it could pass the end. On
        // failure the caller does not learn how many bytes had already gone out.
        if (!accepted || written == 0 || written > count) return fail(ConnectionError::Timeout);
        bytes = bytes.subspan(written);
    }
    return {};
}

Result<std::size_t, ConnectionError> D2xxConnection::recv(std::span<std::uint8_t> buffer) const {
    const auto size = static_cast<d2xx::Number>(
        std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
    d2xx::Number got = 0;
    // `got` is compared only after the call has succeeded. A count larger than the buffer is a
    // failure, since callers take the result as the length of valid data; a read that brings
    // nothing is a success with 0.
    if (!device_call(
            [&](const D2xxLibrary &l, d2xx::Handle h) { return l.read(h, buffer.data(), size, &got); }) ||
        got > size) {
        return fail(ConnectionError::Dropped);
    }
    return static_cast<std::size_t>(got);
}

std::string D2xxConnection::debug() const {
    return fmt::format("D2xxConnection {{ serial_number: {}, baud_rate: {}, rts_cts_enabled: {} }}",
                       quoted_loggable(serial_number_), shared_->baud_rate.load(),
                       shared_->rts_cts_enabled.load());
}

} // namespace velk
