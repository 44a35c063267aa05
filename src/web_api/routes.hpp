#pragma once
// The route handlers: plain functions of (state, request) to a response.
#include "common/log_span.hpp"
#include "web_api/body_stream.hpp"
#include "web_api/event_stream.hpp"
#include "web_api/http_types.hpp"
#include "web_api/server_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace velk {

using Route = boost::asio::awaitable<HttpResponse>;

// Server configuration and lifecycle.
Route set_packager_configuration(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route debug_info(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route shutdown(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route status(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route events(const ServerState &state, const HttpRequest &request, EventStream &stream, const LogSpan &span);

// The board link.
Route connect_udp(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route configure_serial(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route configure_d2xx(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route connect_d3xx(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route disconnect(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route clear_buffers(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route connection_info(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route list_connections(const ServerState &state, const HttpRequest &request, const LogSpan &span);

// Raw commands to the board.
Route write_raw(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route read_raw(const ServerState &state, const HttpRequest &request, const LogSpan &span);

// Acquisitions.
Route create_acquisition(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route delete_acquisition(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route set_output(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route get_output(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route event(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route show(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route show_all(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route list(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route move_acquisition(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route misc_data(const ServerState &state, const HttpRequest &request, const LogSpan &span);
Route set_misc_data(const ServerState &state, const HttpRequest &request, BodyStream &body, const LogSpan &span);

} // namespace velk
