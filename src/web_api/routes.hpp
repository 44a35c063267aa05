#pragma once
// The route groups of the API. Each adds its routes to a table, every route with its entry of the API
// document beside it; the handlers are plain functions of (state, request) to a response, private to
// their group's file.
#include "web_api/router.hpp"

#include <boost/asio/awaitable.hpp>

namespace velk {

using Route = boost::asio::awaitable<HttpResponse>;

// The board link: open, configure, describe, close, list the attached devices.
void add_connection_routes(Router &router);
// Raw commands to the board.
void add_board_routes(Router &router);
// Server configuration and lifecycle.
void add_server_routes(Router &router);
// The recording at a glance, once or as a live stream.
void add_status_routes(Router &router);
// Acquisitions.
void add_acquisition_routes(Router &router);

} // namespace velk
