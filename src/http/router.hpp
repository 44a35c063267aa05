#pragma once
// Exact-path routing: a path that is not in the table answers 404, a known path with another method
// 405, both without a body. Each API route is registered with its entry of the API document, so the
// table the server matches against is the one the document lists.
#include "common/log_span.hpp"
#include "http/api_operation.hpp"
#include "http/body_stream.hpp"
#include "http/event_stream.hpp"
#include "http/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk {

// A route that gets its whole body in memory (bounded by the connection's body limit). Every handler runs
// in a log span named after it that carries its inputs.
using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest &, const LogSpan &)>;
// A route that reads its body in pieces; the request it gets carries the header alone.
using StreamingRouteHandler =
    std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest &, BodyStream &, const LogSpan &)>;

// A route that answers with a stream of events: once it has opened the stream the connection is its
// own until it returns; a response it returns without opening the stream is written as usual.
using EventStreamHandler =
    std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest &, EventStream &, const LogSpan &)>;

// Whether a route's log span also carries the request body, as "payload", beside the state and query.
enum class BodyInSpan { No, AsPayload };

// Whether a page may be served to a client that presents no credentials: a page a browser opens by
// address (a panel, a documentation page) holds no data and must load before the browser has any.
enum class PageAccess { Guarded, Open };

class Router {
  public:
    struct Route {
        boost::beast::http::verb method;
        std::string path;
        std::string name; // the handler's name, which its log span takes
        std::variant<RouteHandler, StreamingRouteHandler, EventStreamHandler> handler;
        std::optional<ApiOperation> operation; // none for the pages, which the document leaves out
        bool below = false;                    // also serves every path that begins with `path`
        BodyInSpan body_in_span = BodyInSpan::No;
        PageAccess access = PageAccess::Guarded;
    };

    // `context` is the first field of every route's log span: what the handlers share, in its debug form.
    explicit Router(std::optional<LogField> context = std::nullopt) : context_(std::move(context)) {}

    // An API route under `path` and `method`; `name` is its operation id and its log span's name.
    Router &route(boost::beast::http::verb method, std::string path, std::string name, RouteHandler handler,
                  ApiOperation operation, BodyInSpan body_in_span = BodyInSpan::No);
    Router &streaming_route(boost::beast::http::verb method, std::string path, std::string name,
                            StreamingRouteHandler handler, ApiOperation operation);
    Router &event_stream_route(boost::beast::http::verb method, std::string path, std::string name,
                               EventStreamHandler handler, ApiOperation operation);
    // A GET page outside the API document: `path` alone, or, with `below`, every path beginning with it.
    Router &page(std::string path, std::string name, RouteHandler handler, PageAccess access, bool below = false);

    const std::vector<Route> &routes() const { return routes_; }

    // The span a request to `route` runs in.
    LogSpan span(const Route &route, const HttpRequest &request) const;

    // The route for a request, or the status that answers it: 404 for an unknown path, 405 for a known
    // path with another method.
    std::variant<const Route *, boost::beast::http::status> find(boost::beast::http::verb method,
                                                                std::string_view path) const;

  private:
    std::optional<LogField> context_;
    std::vector<Route> routes_;
};

} // namespace velk
