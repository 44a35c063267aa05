// The API document entries of the connection routes, attached when their routes are registered.
#include "web_api/api_operation.hpp"

#include <cstdint>

namespace velk {

namespace {

// operation() puts this tag on each entry. connection_routes.cpp defines the same helper names;
// the unnamed namespaces keep the two sets apart at link time.
const char *const tag = "connection";

ApiParameter socket_address_parameter(std::string name, std::string meaning) {
    return {std::move(name), true, std::move(meaning) + "\n\nIt must be of the form \"{HOST}:{PORT}\".", text_schema()};
}

// Without a serial number the route opens nothing and applies the other settings to the device
// already open.
ApiParameter serial_number_parameter() {
    return {"serial_number", false, "The serial number. If specified, this will close and reopen the connection.",
            text_schema()};
}

// When the route opens a device and no rate is given, opening_rate() supplies 115200; when it
// opens nothing, an absent rate leaves the setting out.
ApiParameter baud_rate_parameter() {
    return {"baud_rate", false, "The baud rate. If provided, this will adjust the baud rate.",
            unsigned_schema(UINT32_MAX)};
}

// The route tests for exactly 1, so 0 and 2 to 255 all turn flow control off, while leaving the
// parameter out does not touch it.
ApiParameter rts_cts_parameter() {
    return {"rts_cts", false,
            "Enables (1) or disables (any other value) RTS/CTS flow control, if provided.\n\n"
            "It is a number because booleans cannot be query parameters in this document.",
            unsigned_schema(UINT8_MAX)};
}

// Read and write time-outs go together: timeouts_of() refuses a request that gives just one of
// them, before any device is opened.
ApiParameter timeouts_parameter() {
    return {"timeouts", false, "Timeout for I/O operations. If provided, this will adjust the timeout.",
            schema_ref("D2xxTimeouts")};
}

// Shared by the serial, D2XX and D3XX entries, so an edit here changes all three.
std::vector<ApiResponse> configure_responses() {
    return {{200, "Successfully connected", {}},
            {400, "Connection could not be established", {}},
            {409, "Attempted to reconfigure a non-existent connection", {}}};
}

// The description is a copy of the summary and must be taken before the summary is moved from. The
// nullopt says that the operation takes no request body.
ApiOperation operation(std::string summary, std::vector<ApiParameter> parameters, std::vector<ApiResponse> responses) {
    auto description = summary;
    return {tag, std::move(summary), std::move(description), std::move(parameters), std::nullopt, std::move(responses)};
}

} // namespace

// The keys equal the route names that add_connection_routes() passes to the router, such as
// "connect_udp"; keep the two in step.
ApiOperations connection_operations() {
    ApiOperations entries;
    entries["connect_udp"] =
        operation("Connect to a board over UDP.",
                  {socket_address_parameter("board", "Socket address which the board receives data on."),
                   socket_address_parameter("receiver", "Socket address which the board sends data to.")},
                  {{200, "Successfully connected", {}},
                   {400, "Connection could not be established due to invalid addresses", {}}});
    // The port and the time-out are written out here because no other entry uses them. The schema
    // admits any 64-bit time-out; the route caps it at what std::chrono::milliseconds can hold.
    entries["configure_serial"] = operation(
        "Connect to a board over a serial port.",
        {{"port", false, "The serial port. If specified, this will close and reopen the connection.", text_schema()},
         baud_rate_parameter(),
         rts_cts_parameter(),
         {"timeout_ms", false, "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.",
          unsigned_schema(UINT64_MAX)}},
        configure_responses());
    entries["configure_d2xx"] =
        operation("Connect to a board through D2XX.",
                  {serial_number_parameter(), baud_rate_parameter(), rts_cts_parameter(), timeouts_parameter()},
                  configure_responses());
    // Has no baud rate or flow control parameter, since the route sets nothing but time-outs on a
    // D3XX device.
    entries["connect_d3xx"] = operation("Connect to a board through D2XX.",
                                        {serial_number_parameter(), timeouts_parameter()}, configure_responses());
    entries["disconnect"] = operation("Disconnect any open connection.", {},
                                      {{200, "Successfully disconnected", {}}, {500, "Server failed to disconnect", {}}});
    // The route tells a missing link (409) from other failures. It resets the answer and package
    // workers only after the device buffers were cleared.
    entries["clear_buffers"] = operation("Clear input and output buffers for the current connection.", {},
                                         {{200, "Successfully cleared buffers", {}},
                                          {409, "There is no connection", {}},
                                          {500, "Server failed to clear buffers", {}}});
    // Having no connection is a normal answer here, with "connected" false and the other fields
    // null, so no 409 is listed.
    entries["connection_info"] =
        operation("Get information about the current connection.", {},
                  {{200, "Successfully fetched connection details", json_body("ConnectionInfoResponse")},
                   {500, "Server failed to fetch connection details", {}}});
    // The list joins the devices found by a scan with the connection worker's own entry, if it has
    // one.
    entries["list_connections"] = operation("List all devices connected to the system.", {},
                                            {{200, "Successfully listed devices", json_body("DeviceList")},
                                             {500, "Server failed to list devices", {}}});
    return entries;
}

} // namespace velk
