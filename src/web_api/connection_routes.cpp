// Routes that open, configure, describe and close the board link and list the attached devices. Opening
// and closing go through the connection worker; settings are device calls on the pool for blocking work.
#include "common/socket_address.hpp"
#include "connection/device_list.hpp"
#include "web_api/extractors.hpp"
#include "web_api/responses.hpp"
#include "web_api/routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <limits>

namespace velk {
namespace json = boost::json;

namespace {

// Applies only when a request opens a device without naming a rate; a device that is already open
// keeps its rate.
constexpr std::uint32_t default_baud_rate = 115200;
// Parsing against this bound is what lets the later casts to 32 bits keep the value.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
// Serial numbers of the bridge chips are short printable text.
constexpr std::size_t max_serial_number_length = 64;
constexpr std::size_t max_device_name_length = 4096; // a path

HttpResponse null_response() { return json_response(nullptr); }

// Control bytes are refused. The loop reads bytes as `unsigned char`: with a signed `char`, the
// bytes of non-ASCII names would be negative and fail the `< 0x20` test.
bool valid_device_name(const std::string &name) {
    if (name.empty() || name.size() > max_device_name_length) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Shares the empty and control byte checks with device names, then applies the tighter length: 64
// bytes pass, 65 do not.
bool valid_serial_number(const std::string &serial_number) {
    return valid_device_name(serial_number) && serial_number.size() <= max_serial_number_length;
}

// Kept as a pair because the device calls take both values at once.
struct Timeouts {
    std::chrono::milliseconds read, write;
};

// The two flat parameters `read_timeout_ms` and `write_timeout_ms`: both or neither.
Result<std::optional<Timeouts>, HttpResponse> timeouts_of(const QueryString &query, const LogSpan &span) {
    // Two layers are at work: the outer result fails on a bad number, the inner optional is empty
    // when the parameter is absent.
    auto read = query.optional_unsigned("read_timeout_ms", u32_max);
    if (!read) return fail(std::move(read).error());
    auto write = query.optional_unsigned("write_timeout_ms", u32_max);
    if (!write) return fail(std::move(write).error());
    // One without the other, such as only `read_timeout_ms=100`, is refused, since there is no
    // value to pass for the missing half.
    if (read->has_value() != write->has_value()) return fail(error_response(span, RequestError::InvalidArguments));
    if (!read->has_value()) return std::optional<Timeouts>();
    return std::optional<Timeouts>(Timeouts{std::chrono::milliseconds(**read), std::chrono::milliseconds(**write)});
}

// The open link's device of kind `Device`, or nothing.
template <class Device> const Device *device_of(const std::optional<Connection> &connection) {
    // The pointer leads into the caller's `connection` and lives no longer than it. Null means
    // either no link or a link of another kind; a caller that reports these differently must test
    // `connection` first.
    return connection ? std::get_if<Device>(&connection->link()) : nullptr;
}

} // namespace

// Both parameters must be present and parse as socket addresses before the worker is asked to open
// anything, so a bad address leaves the current link alone.
Route connect_udp(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = QueryString::parse(request);
    if (!query) co_return std::move(query).error();
    auto board_text = query->required("board");
    if (!board_text) co_return std::move(board_text).error();
    auto receiver_text = query->required("receiver");
    if (!receiver_text) co_return std::move(receiver_text).error();
    const auto board = parse_socket_address(*board_text);
    const auto receiver = parse_socket_address(*receiver_text);
    if (!board || !receiver) co_return error_response(span, RequestError::InvalidArguments);
    auto connected = co_await state.workers->connection_worker().connect_udp(*board, *receiver);
    if (!connected) co_return error_response(span, RequestError::OpenConnectionFailed);
    co_return null_response();
}

// Opens a port, changes settings of the open one, or does both in one request. Settings are
// applied in the order rate, timeout, flow control, and the first failure ends the request:
// settings made before it are not rolled back, and neither is a port opened by the same request.
Route configure_serial(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = QueryString::parse(request);
    if (!query) co_return std::move(query).error();
    auto port = query->optional("port");
    auto baud_rate = query->optional_unsigned("baud_rate", u32_max);
    if (!baud_rate) co_return std::move(baud_rate).error();
    // Parsed as a number up to 255, not as a boolean. Further down, 1 turns flow control on, any
    // other value turns it off, and an absent parameter leaves it as it is.
    auto rts_cts = query->optional_unsigned("rts_cts", std::numeric_limits<std::uint8_t>::max());
    if (!rts_cts) co_return std::move(rts_cts).error();
    // The bound, 9223372036854 ms, is the largest count that still fits a signed 64-bit integer
    // once multiplied by 1,000,000, as a conversion to nanoseconds does.
    auto timeout_ms = query->optional_unsigned("timeout_ms", std::numeric_limits<std::int64_t>::max() / 1'000'000);
    if (!timeout_ms) co_return std::move(timeout_ms).error();

    auto &worker = state.workers->connection_worker();
    if (*port) {
        if (!valid_device_name(**port)) co_return error_response(span, RequestError::InvalidArguments);
        const auto rate = static_cast<std::uint32_t>(baud_rate->value_or(default_baud_rate));
        auto opened = co_await worker.connect_serial(**port, rate);
        if (!opened) co_return error_response(span, RequestError::OpenConnectionFailed);
    }
    // Asked for after the open, so that the settings below go to the port just opened, or to the
    // link already there when no port was named.
    const auto connection = co_await worker.connection();
    const auto *serial = device_of<SerialConnection>(connection);
    // No link and a link of another kind get the same answer here, unlike in the D2XX and D3XX
    // routes.
    if (!serial) co_return error_response(span, RequestError::InvalidConnectionType);
    // `connection` is const, so the setters work on a copy. It lives in the coroutine frame, which
    // keeps the lambdas' reference captures valid while the coroutine waits for the pool.
    SerialConnection device = *serial;
    // With a port given, the rate already went into the open call.
    if (*baud_rate && !*port) {
        auto set = co_await run_blocking(*state.blocking_pool,
                                         [&] { return device.set_baud_rate(static_cast<std::uint32_t>(**baud_rate)); });
        if (!set) co_return error_response(span, RequestError::ConfigureConnectionFailed);
    }
    // Set directly rather than through the pool, and without an error answer of its own.
    if (*timeout_ms) device.set_timeout(std::chrono::milliseconds(**timeout_ms));
    if (*rts_cts) {
        auto set = co_await run_blocking(*state.blocking_pool, [&] { return device.set_flow_control_rts_cts(**rts_cts == 1); });
        if (!set) co_return error_response(span, RequestError::ConfigureConnectionFailed);
    }
    co_return null_response();
}

// Follows the same course as `configure_serial`, with a serial number in place of the port and a
// pair of timeouts in place of one.
Route configure_d2xx(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = QueryString::parse(request);
    if (!query) co_return std::move(query).error();
    auto serial_number = query->optional("serial_number");
    auto baud_rate = query->optional_unsigned("baud_rate", u32_max);
    if (!baud_rate) co_return std::move(baud_rate).error();
    auto rts_cts = query->optional_unsigned("rts_cts", std::numeric_limits<std::uint8_t>::max());
    if (!rts_cts) co_return std::move(rts_cts).error();
    // Checked before the worker is involved, so half a pair of timeouts is refused without opening
    // a device.
    auto timeouts = timeouts_of(*query, span);
    if (!timeouts) co_return std::move(timeouts).error();

    auto &worker = state.workers->connection_worker();
    if (*serial_number) {
        if (!valid_serial_number(**serial_number)) co_return error_response(span, RequestError::InvalidArguments);
        const auto rate = static_cast<std::uint32_t>(baud_rate->value_or(default_baud_rate));
        auto opened = co_await worker.connect_d2xx(**serial_number, rate);
        if (!opened) co_return error_response(span, RequestError::OpenConnectionFailed);
    }
    const auto connection = co_await worker.connection();
    // Tested ahead of the kind, because `device_of` returns null in both cases and the client is
    // told which one it was.
    if (!connection) co_return error_response(span, RequestError::NoConnection);
    const auto *d2xx = device_of<D2xxConnection>(connection);
    if (!d2xx) co_return error_response(span, RequestError::InvalidConnectionType);
    D2xxConnection device = *d2xx;
    // Only for a link that was open before; a device opened above received its rate with the open.
    if (*baud_rate && !*serial_number) {
        auto set = co_await run_blocking(*state.blocking_pool,
                                         [&] { return device.set_baud_rate(static_cast<std::uint32_t>(**baud_rate)); });
        if (!set) co_return error_response(span, RequestError::ConfigureConnectionFailed);
    }
    // The outer result was checked above; this tests the optional inside it, which is empty when
    // neither timeout was given.
    if (*timeouts) {
        auto set = co_await run_blocking(*state.blocking_pool,
                                         [&] { return device.set_timeouts((*timeouts)->read, (*timeouts)->write); });
        if (!set) co_return error_response(span, RequestError::ConfigureConnectionFailed);
    }
    if (*rts_cts) {
        auto set = co_await run_blocking(*state.blocking_pool, [&] { return device.set_flow_control_rts_cts(**rts_cts == 1); });
        if (!set) co_return error_response(span, RequestError::ConfigureConnectionFailed);
    }
    co_return null_response();
}

// D3XX devices take no rate or flow control here. Without a serial number the request only adjusts
// the open link, and without any parameters it merely confirms that the open link is a D3XX one.
Route connect_d3xx(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = QueryString::parse(request);
    if (!query) co_return std::move(query).error();
    auto serial_number = query->optional("serial_number");
    auto timeouts = timeouts_of(*query, span);
    if (!timeouts) co_return std::move(timeouts).error();

    auto &worker = state.workers->connection_worker();
    if (*serial_number) {
        if (!valid_serial_number(**serial_number)) co_return error_response(span, RequestError::InvalidArguments);
        auto opened = co_await worker.connect_d3xx(**serial_number);
        if (!opened) co_return error_response(span, RequestError::OpenConnectionFailed);
    }
    const auto connection = co_await worker.connection();
    if (!connection) co_return error_response(span, RequestError::NoConnection);
    const auto *d3xx = device_of<D3xxConnection>(connection);
    if (!d3xx) co_return error_response(span, RequestError::InvalidConnectionType);
    D3xxConnection device = *d3xx;
    if (*timeouts) {
        auto set = co_await run_blocking(*state.blocking_pool,
                                         [&] { return device.set_timeouts((*timeouts)->read, (*timeouts)->write); });
        if (!set) co_return error_response(span, RequestError::ConfigureConnectionFailed);
    }
    co_return null_response();
}

// The null answer goes out only after the worker has reported the close as done.
Route disconnect(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    auto done = co_await state.workers->connection_worker().disconnect();
    if (!done) co_return error_response(span, RequestError::DisconnectFailed);
    co_return null_response();
}

// Empties the device's buffers first and resets the workers after that, so the workers are not
// reset while old bytes still wait in the device. If the device cannot be cleared, the workers are
// left untouched.
Route clear_buffers(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    const auto connection = co_await state.workers->connection_worker().connection();
    if (!connection) co_return error_response(span, RequestError::NoConnection);
    auto clear_device = [&]() -> Result<void, ConnectionError> {
        // Generic because the serial and D2XX types share these two calls; `device` is taken by
        // value as the link is const. A failure on the input side returns before the output buffer
        // is touched.
        auto clear = [](auto device) -> Result<void, ConnectionError> {
            if (auto input = device.clear_input_buffer(); !input) return input;
            return device.clear_output_buffer();
        };
        if (const auto *serial = device_of<SerialConnection>(connection)) return clear(*serial);
        if (const auto *d2xx = device_of<D2xxConnection>(connection)) return clear(*d2xx);
        // A link of another kind, such as UDP, has nothing cleared at the device and counts as
        // success, so the workers are still reset.
        return {};
    };
    auto cleared = co_await run_blocking(*state.blocking_pool, clear_device);
    if (!cleared) co_return error_response(span, RequestError::Unknown);
    state.workers->answer_worker().reset();
    auto reset = co_await state.workers->package_worker().reset();
    // By this point the device buffers and the answer worker have already been reset; the error
    // concerns the package worker alone.
    if (!reset) co_return error_response(span, RequestError::WorkersNotStarted);
    co_return null_response();
}

Route connection_info(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    const auto connection = co_await state.workers->connection_worker().connection();
    json::object body;
    // Having no link is an ordinary answer, not an error: the same three keys are sent, with nulls
    // for the kind and the details.
    if (!connection) {
        body["connected"] = false;
        body["connection_type"] = nullptr;
        body["connection_info"] = nullptr;
        co_return json_response(body);
    }
    auto info = connection->info();
    if (!info) co_return error_response(span, RequestError::Unknown);
    body["connected"] = true;
    body["connection_type"] = connection->kind_name();
    body["connection_info"] = json::value_from(*info);
    co_return json_response(body);
}

// Lists the devices found by the scan, then the open link as the last entry.
Route list_connections(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    auto listing = co_await run_blocking(*state.blocking_pool, [] { return list_devices(); });
    if (!listing) co_return error_response(span, RequestError::Unknown);
    const auto connection = co_await state.workers->connection_worker().connection();
    if (connection) {
        // Capturing `connection` by reference is fine because the coroutine stays suspended, with
        // its frame alive, until the pool has run the lambda.
        auto entry = co_await run_blocking(*state.blocking_pool, [&] { return entry_from_connection(*connection); });
        // An open link that cannot be described is left out, and the scanned devices are still
        // returned.
        if (entry) listing->push_back(std::move(*entry));
    }
    json::array devices;
    for (const auto &entry : *listing) devices.push_back(json::value_from(entry));
    json::object body;
    body["devices"] = std::move(devices);
    co_return json_response(body);
}

} // namespace velk
