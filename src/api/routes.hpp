#pragma once
// The route groups of the API. Each adds its routes to a table, every route with its entry of the API
// document beside it; the handlers are plain functions of (state, request) to a response, private to
// their group's file.
#include "api/server_state.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace velk {

using Route = boost::asio::awaitable<HttpResponse>;

// The table as the route groups fill it: each handler gets the server's state beside the request, and
// the state lives as long as the table.
class ApiRoutes {
  public:
    using Handler = Route (*)(const ServerState &, const HttpRequest &, const LogSpan &);
    using StreamingHandler = Route (*)(const ServerState &, const HttpRequest &, BodyStream &, const LogSpan &);
    using EventStreamHandler = Route (*)(const ServerState &, const HttpRequest &, EventStream &, const LogSpan &);

    ApiRoutes(Router &router, std::shared_ptr<const ServerState> state) : router_(router), state_(std::move(state)) {}

    ApiRoutes &route(boost::beast::http::verb method, std::string path, std::string name, Handler handler,
                     ApiOperation operation, BodyInSpan body_in_span = BodyInSpan::No) {
        router_.route(method, std::move(path), std::move(name),
                      [state = state_, handler](const HttpRequest &request, const LogSpan &span) {
                          return handler(*state, request, span);
                      },
                      std::move(operation), body_in_span);
        return *this;
    }
    ApiRoutes &streaming_route(boost::beast::http::verb method, std::string path, std::string name,
                               StreamingHandler handler, ApiOperation operation) {
        router_.streaming_route(method, std::move(path), std::move(name),
                                [state = state_, handler](const HttpRequest &request, BodyStream &body,
                                                          const LogSpan &span) { return handler(*state, request, body, span); },
                                std::move(operation));
        return *this;
    }
    ApiRoutes &event_stream_route(boost::beast::http::verb method, std::string path, std::string name,
                                  EventStreamHandler handler, ApiOperation operation) {
        router_.event_stream_route(method, std::move(path), std::move(name),
                                   [state = state_, handler](const HttpRequest &request, EventStream &stream,
                                                             const LogSpan &span) { return handler(*state, request, stream, span); },
                                   std::move(operation));
        return *this;
    }

  private:
    Router &router_;
    std::shared_ptr<const ServerState> state_;
};

// The board link: open, configure, describe, close, list the attached devices.
void add_connection_routes(ApiRoutes &router);
// The run records of the acquisitions.
void add_run_routes(ApiRoutes &router);
// Raw commands to the board.
void add_board_routes(ApiRoutes &router);
// Server configuration and lifecycle.
void add_server_routes(ApiRoutes &router);
// The recording at a glance, once or as a live stream.
void add_status_routes(ApiRoutes &router);
// Acquisitions.
void add_acquisition_routes(ApiRoutes &router);
// What is computed from the recording while it runs: spectra, history, metrics.
void add_live_routes(ApiRoutes &router);

} // namespace velk
