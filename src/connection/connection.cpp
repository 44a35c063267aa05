/*
 * Carries each operation on a board link to whichever kind the variant holds, mostly by visiting
 * it and asking at compile time which calls that kind has. UDP writes are awaited directly, while
 * device writes go as blocking jobs to the thread pool passed in. Settings and buffer clearing
 * block the calling thread instead. Copies of a connection share the closed flag, which a running
 * series of device writes looks at before each command.
 */
#include "connection/connection.hpp"

#include "common/overloaded.hpp"
#include "common/run_blocking.hpp"

namespace velk {

namespace asio = boost::asio;

namespace {

// The device's write of one command, giving up at `deadline` where the kind can wait that long.
template <class Device>
Result<void, ConnectionError> write_device(const Device &device, std::span<const std::uint8_t> bytes, Connection::Deadline deadline) {
    // Chosen at compile time by the signature of the kind's `send`: D2XX, whose `send` takes the
    // bytes alone, gets the other branch, where the deadline is compared with the clock only
    // before the write begins.
    if constexpr (requires { device.send(bytes, deadline); }) {
        return device.send(bytes, deadline);
    } else {
        // The library's own write time-out bounds this one; a write queued past its deadline is not made.
        if (std::chrono::steady_clock::now() >= deadline) return fail(ConnectionError::Timeout);
        return device.send(bytes);
    }
}

// The device is a copy, so that it stays open for the write even if every other copy is dropped.
template <class Device>
asio::awaitable<Result<void, ConnectionError>> write_on_pool(Device device, std::span<const std::uint8_t> bytes,
                                                             Connection::Deadline deadline, asio::thread_pool &pool) {
    // Refers to the parameters held in this coroutine's frame, so the frame has to last until the
    // pool has run it. `bytes` is only a view: the caller keeps the data alive until the await
    // ends.
    auto write = [&] { return write_device(device, bytes, deadline); };
    co_return co_await run_blocking(pool, write);
}

// A coroutine of its own because the UDP branch of `send` is a plain lambda that returns an
// awaitable and so cannot `co_return` the failure itself.
asio::awaitable<Result<void, ConnectionError>> refused_late() { co_return fail(ConnectionError::Timeout); }


// Both tables are indexed by the variant's index, so their order must follow the alternatives of
// `Connection::Link`; a new kind needs an entry at the same place in each.
constexpr std::string_view kind_names[] = {"udp", "serial", "d2xx", "d3xx"};
constexpr std::string_view member_names[] = {"Udp", "Serial", "D2xx", "D3xx"};

} // namespace

std::string_view Connection::kind_name() const {
    return kind_names[link_.index()];
}

std::string Connection::debug() const {
    std::string text(member_names[link_.index()]);
    text += '(';
    text += std::visit([](const auto &link) { return link.debug(); }, link_);
    text += ')';
    return text;
}

asio::awaitable<Result<void, ConnectionError>> Connection::send(std::span<const std::uint8_t> bytes, Deadline deadline,
                                                                asio::thread_pool &device_threads) const {
    // Not a coroutine: the visit runs as soon as `send` is called and hands back the awaitable.
    // The UDP deadline is therefore compared at the call, whereas a device's is looked at once a
    // pool thread takes up the write, so time spent queued counts against it.
    return std::visit(Overloaded{[&](const UdpConnection &udp) -> asio::awaitable<Result<void, ConnectionError>> {
                                     if (std::chrono::steady_clock::now() >= deadline) return refused_late();
                                     return udp.send(bytes);
                                 },
                                 [&](const auto &device) { return write_on_pool(device, bytes, deadline, device_threads); }},
                      link_);
}

asio::awaitable<Result<void, ConnectionError>> Connection::send_all(std::span<const Bytes> commands, Deadline deadline,
                                                                    asio::thread_pool &device_threads) const {
    if (const auto *udp = std::get_if<UdpConnection>(&link_)) co_return co_await udp->send_all(commands, deadline);
    // One job for the whole list, so the commands follow each other on one pool thread without a
    // return to the coroutine between them. An empty list succeeds without touching the device.
    auto write_all = [&]() -> Result<void, ConnectionError> {
        return std::visit(
            [&](const auto &device) -> Result<void, ConnectionError> {
                // UDP was dealt with above and does not get here; the branch exists because the
                // visitor must compile for every alternative, and it keeps the UDP link out of
                // `write_device`.
                if constexpr (std::is_same_v<std::decay_t<decltype(device)>, UdpConnection>) {
                    return {};
                } else {
                    for (const auto &command : commands) {
                        // Looked at again before each command, since `close` may be called from
                        // elsewhere while the list is being written; commands already written stay
                        // written.
                        if (closed()) return fail(ConnectionError::Timeout);
                        if (auto written = write_device(device, command, deadline); !written) return written;
                    }
                    return {};
                }
            },
            link_);
    };
    co_return co_await run_blocking(device_threads, write_all);
}

Result<void, ConnectionError> Connection::configure(const DeviceSettings &settings) const {
    return std::visit(
        [&](const auto &link) -> Result<void, ConnectionError> {
            auto device = link; // a copy of the same device: its setters are not const
            // The argument is a typed `std::uint32_t{}` because `requires` only asks whether the
            // call compiles: a kind without this setter drops the block, and the setting is passed
            // over without an error.
            if constexpr (requires { device.set_baud_rate(std::uint32_t{}); }) {
                if (settings.baud_rate) {
                    if (auto set = device.set_baud_rate(*settings.baud_rate); !set) return set;
                }
            }
            if constexpr (requires { device.set_timeout(std::chrono::milliseconds{}); }) {
                if (settings.write_wait) device.set_timeout(*settings.write_wait);
            }
            // The plural setter takes the read time-out first and the write time-out second, the
            // order of the pair in `DeviceSettings`.
            if constexpr (requires { device.set_timeouts(std::chrono::nanoseconds{}, std::chrono::nanoseconds{}); }) {
                if (settings.timeouts) {
                    if (auto set = device.set_timeouts(settings.timeouts->first, settings.timeouts->second); !set) return set;
                }
            }
            if constexpr (requires { device.set_flow_control_rts_cts(bool{}); }) {
                if (settings.rts_cts) return device.set_flow_control_rts_cts(*settings.rts_cts);
            }
            return {};
        },
        link_);
}

Result<void, ConnectionError> Connection::clear_buffers() const {
    return std::visit(
        [](const auto &link) -> Result<void, ConnectionError> {
            auto device = link;
            if constexpr (requires { device.clear_input_buffer(); }) {
                // A failure here returns before the output buffer is touched, so a failed call may
                // have cleared neither.
                if (auto input = device.clear_input_buffer(); !input) return input;
                return device.clear_output_buffer();
            }
            return {};
        },
        link_);
}

// Each kind's settings, so that a setter renamed or changed never leaves a setting silently passed over.
static_assert(requires(SerialConnection serial) {
    serial.set_baud_rate(std::uint32_t{});
    serial.set_timeout(std::chrono::milliseconds{});
    serial.set_flow_control_rts_cts(bool{});
    serial.clear_input_buffer();
    serial.clear_output_buffer();
});
static_assert(requires(D2xxConnection d2xx) {
    d2xx.set_baud_rate(std::uint32_t{});
    d2xx.set_timeouts(std::chrono::nanoseconds{}, std::chrono::nanoseconds{});
    d2xx.set_flow_control_rts_cts(bool{});
    d2xx.clear_input_buffer();
    d2xx.clear_output_buffer();
});
// D3XX is held to its time-outs alone, so a baud rate or RTS/CTS setting meant for it is passed
// over in `configure`.
static_assert(requires(D3xxConnection d3xx) { d3xx.set_timeouts(std::chrono::nanoseconds{}, std::chrono::nanoseconds{}); });

void Connection::close() const {
    *closed_ = true;
    // The flag is set first, so that a `send_all` whose current write ends because of this call
    // finds it set before starting another command. Kinds without a `close` have only the flag.
    std::visit([](const auto &link) {
        if constexpr (requires { link.close(); }) link.close();
    }, link_);
}

Result<ConnectionInfo, ConnectionError> Connection::info() const {
    return std::visit(
        [](const auto &link) -> Result<ConnectionInfo, ConnectionError> {
            auto info = link.info();
            // Some kinds return their description plainly, as D2XX does, and others a `Result`;
            // having `error()` tells the two apart, and both end up as the same variant.
            if constexpr (requires { info.error(); }) {
                if (!info) return fail(info.error());
                return ConnectionInfo(std::move(*info));
            } else {
                return ConnectionInfo(std::move(info));
            }
        },
        link_);
}

} // namespace velk
