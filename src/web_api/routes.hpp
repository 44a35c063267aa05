#pragma once
// The route handlers: plain functions of (state, request) to a response.
#include "web_api/body_stream.hpp"
#include "web_api/http_types.hpp"
#include "web_api/server_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace velk {

using Route = boost::asio::awaitable<HttpResponse>;

// Server configuration and lifecycle.
Route set_packager_configuration(const ServerState &state, const HttpRequest &request);
Route debug_info(const ServerState &state, const HttpRequest &request);
Route shutdown(const ServerState &state, const HttpRequest &request);

// Acquisitions.
Route create_acquisition(const ServerState &state, const HttpRequest &request);
Route delete_acquisition(const ServerState &state, const HttpRequest &request);
Route set_output(const ServerState &state, const HttpRequest &request);
Route get_output(const ServerState &state, const HttpRequest &request);
Route event(const ServerState &state, const HttpRequest &request);
Route show(const ServerState &state, const HttpRequest &request);
Route show_all(const ServerState &state, const HttpRequest &request);
Route list(const ServerState &state, const HttpRequest &request);
Route move_acquisition(const ServerState &state, const HttpRequest &request);
Route misc_data(const ServerState &state, const HttpRequest &request);
Route set_misc_data(const ServerState &state, const HttpRequest &request, BodyStream &body);

} // namespace velk
