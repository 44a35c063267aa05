/*
 * Drives a serial port through a non-blocking descriptor: Asio owns it and applies the line
 * settings, while reads, writes, flushes and waits are direct system calls. Each call on the port
 * runs under the port's lock, but `send` and `recv` wait for readiness outside it, so an idle
 * reader does not hold up a writer. Opening checks the terminal, makes it raw and applies the
 * settings before a connection is returned. Settings the port accepted are mirrored in shared
 * atomics, which `info` and `debug` read without the lock.
 */
#include "connection/serial_connection.hpp"

#include "common/log_span.hpp"

#include "common/file_descriptor.hpp"
#include "common/log_text.hpp"
#include "connection/unwatched_context.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace velk {

namespace asio = boost::asio;
using Port = asio::serial_port;

namespace {

bool is_character_device(const struct stat &st) {
    return S_ISCHR(st.st_mode);
}

// The port opened for non-blocking use, or an invalid descriptor when `path` is not a terminal. The
// path is looked at before it is opened, since opening a FIFO or some devices has effects of its own,
// and the opened file again, since the path may have been replaced meanwhile.
FileDescriptor open_terminal(const std::string &path) {
    // `c_str()` would end at the embedded NUL, so the calls below would act on a different,
    // shorter path.
    if (path.find('\0') != std::string::npos) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !is_character_device(st)) return {};
    // O_NOCTTY keeps the port from becoming the process's controlling terminal; O_NONBLOCK keeps
    // the open from waiting for a carrier and later transfers from blocking while they hold the
    // lock.
    auto fd = FileDescriptor::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !is_character_device(st) || !::isatty(fd.get()))
        return {};
    return fd;
}

bool make_raw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) return false;
    ::cfmakeraw(&settings);
    // CLOCAL makes the line ignore modem status, so a cable without a carrier signal works;
    // without CREAD nothing would be received.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Sets the options in order and skips the rest after the first refusal; those set before it stay
// in force.
template <class... Options> bool apply(Port &port, const Options &...options) {
    boost::system::error_code error;
    ((error ? void() : (void)port.set_option(options, error)), ...);
    return !error;
}

// Waits at most `wait` for `events` on `fd`; true when one of them, a hang-up or an error is pending.
bool wait_for(int fd, short events, std::chrono::milliseconds wait) {
    pollfd watched{fd, events, 0};
    int ready;
    do {
        // The count is 64 bits wide and `poll` takes an int, so a longer wait is capped instead of
        // being cut to its low bits.
        ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// An interrupted call counts too: it transferred nothing and can be made again.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

Result<SerialConnection, ConnectionError>
SerialConnection::open(const std::string &port, std::uint32_t baud_rate) {
    const std::string span = fmt::format("new{{port={}, baud_rate={}}}", quoted_loggable(port), baud_rate);
    server_logger().info("{}: Attempting to connect serial device", span);
    auto shared = std::make_shared<Shared>(unwatched_context().get_executor(), baud_rate);
    auto fd = open_terminal(port);
    const bool opened = fd.valid() && shared->port.with([&](Port &device) {
        boost::system::error_code error;
        // The number is kept apart from the port so that `send` and `recv` can poll it without the
        // lock. It is stored before `release` gives the descriptor up, because the next lines
        // still need it.
        shared->fd = fd.get();
        device.assign(fd.release(), error);
        // A refused `assign` leaves the released descriptor without an owner, so it is closed
        // here; after a successful one the port closes it, also when a later setting fails.
        if (error) ::close(shared->fd);
        return !error && make_raw(shared->fd) &&
               apply(device, Port::baud_rate(baud_rate), Port::character_size(8),
                     Port::parity(Port::parity::none), Port::stop_bits(Port::stop_bits::one),
                     Port::flow_control(Port::flow_control::none));
    });
    if (!opened) {
        log_failure(span, ConnectionError::ConnectFailed);
        return fail(ConnectionError::ConnectFailed);
    }
    SerialConnection connection(std::move(shared), port);
    // Flow control is already off; this goes through the regular setter, which also updates the
    // mirror. A refusal here gives `ConfigureFailed`, whereas the earlier steps give
    // `ConnectFailed`.
    if (auto off = logged(span, connection.set_flow_control_rts_cts(false, span)); !off) return fail(off.error());
    return connection;
}

SerialConnectionInfo SerialConnection::info() const {
    return {port_, shared_->baud_rate.load(), shared_->rts_cts_enabled.load()};
}

Result<void, ConnectionError> SerialConnection::set_baud_rate(std::uint32_t baud_rate) {
    const std::string span = fmt::format("set_baud_rate{{baud_rate={}}}", baud_rate);
    server_logger().info("{}: Setting baud rate", span);
    const bool accepted =
        shared_->port.with([&](Port &port) { return apply(port, Port::baud_rate(baud_rate)); });
    // Updated after the port accepts, so a refused rate leaves `info` reporting the previous one.
    if (accepted) shared_->baud_rate = baud_rate;
    return succeed_or(accepted, ConnectionError::ConfigureFailed, span);
}

// Applies from the next time a `send` finds no room. A negative wait becomes 0, with which such a
// `send` gives up practically at once.
void SerialConnection::set_timeout(std::chrono::milliseconds write_wait) {
    shared_->write_wait = std::max(write_wait, std::chrono::milliseconds(0));
}

Result<void, ConnectionError> SerialConnection::set_flow_control_rts_cts(bool enabled) {
    return set_flow_control_rts_cts(enabled, {});
}

Result<void, ConnectionError> SerialConnection::set_flow_control_rts_cts(bool enabled, std::string_view parent) {
    const std::string span = nested_span(parent, fmt::format("set_flow_control_rts_cts{{enabled={}}}", enabled));
    server_logger().debug("{}: Setting flow control (RTS/CTS) to {}", span, enabled);
    const auto flow = enabled ? Port::flow_control::hardware : Port::flow_control::none;
    const bool accepted =
        shared_->port.with([&](Port &port) { return apply(port, Port::flow_control(flow)); });
    if (accepted) shared_->rts_cts_enabled = enabled;
    return succeed_or(accepted, ConnectionError::ConfigureFailed, span);
}

Result<void, ConnectionError> SerialConnection::clear_input_buffer() {
    const bool cleared =
        shared_->port.with([](Port &port) { return ::tcflush(port.native_handle(), TCIFLUSH) == 0; });
    return succeed_or(cleared, ConnectionError::Other, "clear_input_buffer");
}

// Discards bytes the driver holds but has not transmitted, including those of a `send` that
// already returned success.
Result<void, ConnectionError> SerialConnection::clear_output_buffer() {
    const bool cleared =
        shared_->port.with([](Port &port) { return ::tcflush(port.native_handle(), TCOFLUSH) == 0; });
    return succeed_or(cleared, ConnectionError::Other, "clear_output_buffer");
}

// Success means the driver took every byte, not that they left the port; after a failure a first
// part may have been written. The lock is held for one write at a time, so other calls can run
// between the parts.
Result<void, ConnectionError> SerialConnection::send(std::span<const std::uint8_t> bytes,
                                                     std::chrono::steady_clock::time_point deadline) const {
    using Clock = std::chrono::steady_clock;
    // A wait for room is looked at in slices this long, so that closing the link ends it promptly.
    constexpr auto slice = std::chrono::milliseconds(50);
    // A write that waited its turn past its deadline is not made: its caller was told it failed.
    if (Clock::now() >= deadline) return fail(ConnectionError::Timeout);
    while (!bytes.empty()) {
        if (shared_->closed) return fail(ConnectionError::Timeout);
        int error = 0;
        const ssize_t written = shared_->port.with([&](Port &port) {
            const ssize_t n = ::write(port.native_handle(), bytes.data(), bytes.size());
            // Saved before the lock is released, since unlocking may change `errno`.
            error = errno;
            return n;
        });
        if (written > 0) {
            // A write may take a part: when 60 of 100 bytes are accepted, the next pass offers the
            // remaining 40.
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && !would_block(error)) return fail(ConnectionError::Timeout);
        const auto start = Clock::now();
        if (start >= deadline) return fail(ConnectionError::Timeout);
        // Compared in milliseconds first: a write wait near its largest value has no nanosecond form.
        const auto left = deadline - start;
        const auto write_wait = shared_->write_wait.load();
        // The write wait starts anew at each stall, while the deadline bounds the whole call. With
        // a write wait of 200 ms and 500 ms left, this stall ends after 200 ms; with 120 ms left,
        // it ends at the deadline.
        const auto give_up = start + (write_wait < std::chrono::duration_cast<std::chrono::milliseconds>(left)
                                          ? Clock::duration(write_wait)
                                          : left);
        for (bool room = false; !room;) {
            const auto now = Clock::now();
            if (shared_->closed || now >= give_up) return fail(ConnectionError::Timeout);
            // With 120 ms to go the waits are 50, 50 and 20 ms. Rounding up turns a rest below 1
            // ms into a 1 ms wait instead of a zero wait that would spin. A hang-up also ends the
            // loop, and the next write then reports it.
            room = wait_for(shared_->fd, POLLOUT,
                            std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(slice, give_up - now)));
        }
    }
    return {};
}

Result<std::size_t, ConnectionError> SerialConnection::recv(std::span<std::uint8_t> buffer,
                                                            std::chrono::milliseconds wait) const {
    // An empty buffer must return here: reading zero bytes gives 0, which is taken for a hang-up
    // below. The wait runs without the lock, and running out of time is a normal result of 0
    // bytes.
    if (buffer.empty() || !wait_for(shared_->fd, POLLIN, wait)) return std::size_t{0};
    int error = 0;
    const ssize_t got = shared_->port.with([&](Port &port) {
        const ssize_t n = ::read(port.native_handle(), buffer.data(), buffer.size());
        error = errno;
        return n;
    });
    if (got > 0) return static_cast<std::size_t>(got);
    // Another reader may have taken what woke this one; end of file or any other error is a hang-up.
    if (got < 0 && would_block(error)) return std::size_t{0};
    return fail(ConnectionError::Dropped);
}

std::string SerialConnection::debug() const {
    return fmt::format("SerialConnection {{ port: {}, baud_rate: {}, rts_cts_enabled: {} }}",
                       quoted_loggable(port_), shared_->baud_rate.load(), shared_->rts_cts_enabled.load());
}

} // namespace velk
