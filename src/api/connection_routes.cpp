// Routes that open, configure, describe and close the board link and list the attached devices. Every
// one asks the link's owner, the connection worker (settings of one request in one turn of its threads),
// or reads what it publishes.
#include "common/socket_address.hpp"
#include "connection/device_list.hpp"
#include "api/queries.hpp"
#include "api/error_responses.hpp"
#include "http/responses.hpp"
#include "api/routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace velk {
namespace json = boost::json;

namespace {

constexpr std::uint32_t default_baud_rate = 115200;
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
// Serial numbers of the bridge chips are short printable text.
constexpr std::size_t max_serial_number_length = 64;
constexpr std::size_t max_device_name_length = 4096; // a path

// Why a port or serial number given to open a device is refused before the worker is asked, if it is:
// a name with a NUL byte can name no device, so it cannot be opened; an empty or overlong name, or one
// with other control characters, is not a name at all.
std::optional<RequestError> name_refusal(const std::string &name, std::size_t max_length) {
    if (name.find('\0') != std::string::npos) return RequestError::OpenConnectionFailed;
    if (name.empty() || name.size() > max_length) return RequestError::InvalidArguments;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return RequestError::InvalidArguments;
    }
    return std::nullopt;
}

// Milliseconds past what the device layer accepts (32 bits) stay past it instead of wrapping in the
// conversion, so that the device layer refuses them with its own log record and no device call.
constexpr std::uint64_t beyond_device_timeouts = u32_max + 1;
// A serial time-out past what a duration of milliseconds holds would turn negative, that is into no wait
// at all; every number beyond is as good as no limit.
constexpr std::uint64_t longest_serial_timeout_ms = std::numeric_limits<std::chrono::milliseconds::rep>::max();

struct Timeouts {
    std::chrono::milliseconds read, write;
};

// Both time-outs or neither; one alone is the route's `InvalidArguments`.
Result<std::optional<Timeouts>, HttpResponse> timeouts_of(const D2xxTimeouts &given, const LogSpan &span) {
    if (given.read_timeout_ms.has_value() != given.write_timeout_ms.has_value()) {
        return fail(error_response(span, RequestError::InvalidArguments));
    }
    if (!given.read_timeout_ms) return std::optional<Timeouts>();
    auto milliseconds = [](std::uint64_t value) { return std::chrono::milliseconds(std::min(value, beyond_device_timeouts)); };
    return std::optional<Timeouts>(Timeouts{milliseconds(*given.read_timeout_ms), milliseconds(*given.write_timeout_ms)});
}

// Opens the device `name` names through `open` (a call of the connection worker), unless the name is
// refused first; the route's answer when the device is not opened, nothing when it is.
template <class Open>
boost::asio::awaitable<std::optional<HttpResponse>> open_device_named(const LogSpan &span, const std::string &name,
                                                               std::size_t max_length, Open open) {
    if (auto refusal = name_refusal(name, max_length)) co_return error_response(span, *refusal);
    auto opened = co_await open();
    if (!opened) co_return error_response(span, RequestError::OpenConnectionFailed);
    co_return std::nullopt;
}

// Applies the settings to the open device of `kind` through the link's owner. Without a link the answer
// is `when_none`; with a link of another kind `InvalidConnectionType`; when the device refuses a setting
// `ConfigureConnectionFailed`, the settings before it staying in force.
boost::asio::awaitable<HttpResponse> configure_device(const ServerState &state, const LogSpan &span, DeviceKind kind,
                                                      DeviceSettings settings, RequestError when_none) {
    auto configured = co_await state.workers->connection_worker().configure(kind, std::move(settings));
    if (configured) co_return null_response();
    switch (configured.error()) {
    case ConnectionWorkerError::NoConnection: co_return error_response(span, when_none);
    case ConnectionWorkerError::OtherKind: co_return error_response(span, RequestError::InvalidConnectionType);
    default: co_return error_response(span, RequestError::ConfigureConnectionFailed);
    }
}

std::uint32_t opening_rate(std::optional<std::uint32_t> baud_rate) { return baud_rate.value_or(default_baud_rate); }

Route connect_udp(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<UdpConnectionAddress>(request);
    if (!query) co_return std::move(query).error();
    const auto board = parse_socket_address(query->board);
    const auto receiver = parse_socket_address(query->receiver);
    if (!board || !receiver) {
        co_return error_response(span, {RequestError::InvalidArguments,
                                        std::string(board ? "receiver" : "board") +
                                            ": not a socket address; give IP:port, for example 127.0.0.1:5000 or [::1]:5000"});
    }
    auto connected = co_await state.workers->connection_worker().connect_udp(*board, *receiver);
    if (!connected) {
        const auto &reason = connected.error().detail;
        if (reason.empty()) {
            co_return error_response(span, {RequestError::OpenConnectionFailed,
                                            "the receiver address " + address_text(*receiver) + " or the board address " +
                                                address_text(*board) + " could not be used"});
        }
        // "receiver 127.0.0.1:5000: Address already in use (os error 98)"
        const bool receiver_refused = reason.starts_with("receiver");
        co_return error_response(span, {RequestError::OpenConnectionFailed,
                                        reason + (receiver_refused ? "; another program may hold the port: give a free one"
                                                                   : "; check the board address")});
    }
    co_return null_response();
}

Route configure_serial(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<SerialConfiguration>(request);
    if (!query) co_return std::move(query).error();
    const SerialConfiguration &given = *query;
    auto &worker = state.workers->connection_worker();
    if (given.port) {
        auto refused = co_await open_device_named(span, *given.port, max_device_name_length,
                                           [&] { return worker.connect_serial(*given.port, opening_rate(given.baud_rate)); });
        if (refused) co_return std::move(*refused);
    }
    DeviceSettings settings;
    if (!given.port) settings.baud_rate = given.baud_rate;
    if (given.timeout_ms) settings.write_wait = std::chrono::milliseconds(std::min(*given.timeout_ms, longest_serial_timeout_ms));
    if (given.rts_cts) settings.rts_cts = *given.rts_cts == 1;
    co_return co_await configure_device(state, span, DeviceKind::Serial, std::move(settings),
                                        RequestError::InvalidConnectionType);
}

Route configure_d2xx(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<D2xxConfiguration>(request);
    if (!query) co_return std::move(query).error();
    const D2xxConfiguration &given = *query;
    auto timeouts = timeouts_of(given.timeouts, span);
    if (!timeouts) co_return std::move(timeouts).error();
    auto &worker = state.workers->connection_worker();
    if (given.serial_number) {
        auto refused = co_await open_device_named(span, *given.serial_number, max_serial_number_length, [&] {
            return worker.connect_d2xx(*given.serial_number, opening_rate(given.baud_rate));
        });
        if (refused) co_return std::move(*refused);
    }
    DeviceSettings settings;
    if (!given.serial_number) settings.baud_rate = given.baud_rate;
    if (*timeouts) settings.timeouts = {(*timeouts)->read, (*timeouts)->write};
    if (given.rts_cts) settings.rts_cts = *given.rts_cts == 1;
    co_return co_await configure_device(state, span, DeviceKind::D2xx, std::move(settings), RequestError::NoConnection);
}

Route connect_d3xx(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<D3xxConfiguration>(request);
    if (!query) co_return std::move(query).error();
    const D3xxConfiguration &given = *query;
    auto timeouts = timeouts_of(given.timeouts, span);
    if (!timeouts) co_return std::move(timeouts).error();
    auto &worker = state.workers->connection_worker();
    if (given.serial_number) {
        auto refused = co_await open_device_named(span, *given.serial_number, max_serial_number_length,
                                           [&] { return worker.connect_d3xx(*given.serial_number); });
        if (refused) co_return std::move(*refused);
    }
    DeviceSettings settings;
    if (*timeouts) settings.timeouts = {(*timeouts)->read, (*timeouts)->write};
    co_return co_await configure_device(state, span, DeviceKind::D3xx, std::move(settings), RequestError::NoConnection);
}

Route disconnect(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    auto done = co_await state.workers->disconnect();
    if (!done) co_return error_response(span, RequestError::DisconnectFailed);
    co_return null_response();
}

Route clear_buffers(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    auto cleared = co_await state.workers->connection_worker().clear_buffers();
    if (!cleared) {
        co_return error_response(span, cleared.error() == ConnectionWorkerError::NoConnection ? RequestError::NoConnection
                                                                                              : RequestError::Unknown);
    }
    state.workers->answer_worker().reset();
    auto reset = co_await state.workers->package_worker().reset();
    if (!reset) co_return error_response(span, RequestError::WorkersNotStarted);
    co_return null_response();
}

Route connection_info(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    const auto link = state.workers->connection_worker().summary();
    json::object body;
    if (!link) {
        body["connected"] = false;
        body["connection_type"] = nullptr;
        body["connection_info"] = nullptr;
        body["reader_running"] = false;
        body["reader_end"] = nullptr;
        co_return json_response(body);
    }
    if (!link->info) co_return error_response(span, RequestError::Unknown);
    body["connected"] = true;
    body["connection_type"] = link->kind;
    body["connection_info"] = json::value_from(*link->info);
    body["reader_running"] = link->reader_running;
    body["reader_end"] = link->reader_end ? json::value(*link->reader_end) : json::value(nullptr);
    co_return json_response(body);
}

Route list_connections(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    auto listing = co_await run_blocking(*state.blocking_pool, [] { return list_devices(); });
    if (!listing) co_return error_response(span, RequestError::Unknown);
    if (auto entry = co_await state.workers->connection_worker().list_entry()) listing->push_back(std::move(*entry));
    json::array devices;
    for (const auto &entry : *listing) devices.push_back(json::value_from(entry));
    json::object body;
    body["devices"] = std::move(devices);
    co_return json_response(body);
}

// The document entries of the routes below.

const char *const tag = "connection";

ApiParameter socket_address_parameter(std::string name, std::string meaning) {
    return {std::move(name), true, std::move(meaning) + "\n\nIt must be of the form \"{HOST}:{PORT}\".", text_schema()};
}

ApiParameter serial_number_parameter() {
    return {"serial_number", false, "The serial number. If specified, this will close and reopen the connection.",
            text_schema()};
}

ApiParameter baud_rate_parameter() {
    return {"baud_rate", false, "The baud rate. If provided, this will adjust the baud rate.",
            unsigned_schema(UINT32_MAX)};
}

ApiParameter rts_cts_parameter() {
    return {"rts_cts", false,
            "Enables (1) or disables (any other value) RTS/CTS flow control, if provided.\n\n"
            "It is a number because booleans cannot be query parameters in this document.",
            unsigned_schema(UINT8_MAX)};
}

ApiParameter timeouts_parameter() {
    return {"timeouts", false, "Timeout for I/O operations. If provided, this will adjust the timeout.",
            schema_ref("D2xxTimeouts")};
}

std::vector<ApiResponse> configure_responses() {
    return {{200, "Successfully connected", {}},
            {400, "Connection could not be established", {}},
            {409, "Attempted to reconfigure a non-existent connection", {}}};
}

// The connection routes take no body; only the d3xx route's description says more than its summary.
ApiOperation operation(std::string summary, std::vector<ApiParameter> parameters, std::vector<ApiResponse> responses,
                       std::string_view more = {}) {
    return api_entry(tag, std::move(summary), more, std::move(parameters), std::nullopt, std::move(responses));
}

} // namespace

void add_connection_routes(ApiRoutes &router) {
    using boost::beast::http::verb;
    router.route(verb::put, "/connection/udp", "connect_udp", connect_udp,
                 operation("Connect to a board over UDP.",
                           {socket_address_parameter("board", "Socket address which the board receives data on."),
                            socket_address_parameter("receiver", "Socket address which the board sends data to.")},
                           {{200, "Successfully connected", {}},
                            {400, "Connection could not be established due to invalid addresses", {}}}));
    router.route(verb::put, "/connection/serial", "configure_serial", configure_serial,
                 operation("Connect to a board over a serial port.",
                           {{"port", false, "The serial port. If specified, this will close and reopen the connection.",
                             text_schema()},
                            baud_rate_parameter(),
                            rts_cts_parameter(),
                            {"timeout_ms", false,
                             "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.",
                             unsigned_schema(UINT64_MAX)}},
                           configure_responses()));
    router.route(verb::put, "/connection/d2xx", "configure_d2xx", configure_d2xx,
                 operation("Connect to a board through D2XX.",
                           {serial_number_parameter(), baud_rate_parameter(), rts_cts_parameter(), timeouts_parameter()},
                           configure_responses()));
    router.route(verb::put, "/connection/d3xx", "connect_d3xx", connect_d3xx,
                 // The summary is the published text, D2XX and all, which clients may match on; the
                 // description says what the route opens.
                 operation("Connect to a board through D2XX.", {serial_number_parameter(), timeouts_parameter()},
                           configure_responses(),
                           "Opens the D3XX device with the given serial number, closing any open link, or sets the "
                           "time-outs of the open D3XX link. D3XX devices are not supported on this platform: "
                           "opening one fails."));
    router.route(verb::put, "/connection/disconnect", "disconnect", disconnect,
                 operation("Disconnect any open connection.", {},
                           {{200, "Successfully disconnected", {}}, {500, "Server failed to disconnect", {}}}));
    router.route(verb::put, "/connection/clear", "clear_buffers", clear_buffers,
                 operation("Clear input and output buffers for the current connection.", {},
                           {{200, "Successfully cleared buffers", {}},
                            {409, "There is no connection", {}},
                            {500, "Server failed to clear buffers", {}}}));
    router.route(verb::get, "/connection/info", "connection_info", connection_info,
                 operation("Get information about the current connection.", {},
                           {{200, "Successfully fetched connection details", json_body("ConnectionInfoResponse")},
                            {500, "Server failed to fetch connection details", {}}}));
    router.route(verb::get, "/connection/list", "list_connections", list_connections,
                 operation("List all devices connected to the system.", {},
                           {{200, "Successfully listed devices", json_body("DeviceList")},
                            {500, "Server failed to list devices", {}}}));
}

} // namespace velk
