/*
 * Keeps the route table, finds the entry for a request and opens the log span its handling is
 * recorded under. The registration methods append to one list and return the router so that calls
 * can be chained. Lookup walks that list in order of registration, which makes the order
 * significant where paths overlap.
 */
#include "http/router.hpp"

#include "common/log_secrets.hpp"
#include "common/log_text.hpp"
#include "http/request_target.hpp"

namespace velk {
namespace http = boost::beast::http;

Router &Router::route(http::verb method, std::string path, std::string name, RouteHandler handler,
                      ApiOperation operation, BodyInSpan body_in_span) {
    // The `false` is `below`: a route added here matches its exact path, and only `page` can ask
    // for the paths under it.
    routes_.push_back(
        {method, std::move(path), std::move(name), std::move(handler), std::move(operation), false, body_in_span});
    return *this;
}

Router &Router::streaming_route(http::verb method, std::string path, std::string name, StreamingRouteHandler handler,
                                ApiOperation operation) {
    routes_.push_back({method, std::move(path), std::move(name), std::move(handler), std::move(operation)});
    return *this;
}

Router &Router::event_stream_route(http::verb method, std::string path, std::string name, EventStreamHandler handler,
                                   ApiOperation operation) {
    routes_.push_back({method, std::move(path), std::move(name), std::move(handler), std::move(operation)});
    return *this;
}

Router &Router::page(std::string path, std::string name, RouteHandler handler, PageAccess access, bool below) {
    routes_.push_back({http::verb::get, std::move(path), std::move(name), std::move(handler), std::nullopt, below,
                       BodyInSpan::No, access});
    return *this;
}

LogSpan Router::span(const Route &route, const HttpRequest &request) const {
    const std::string_view target = request.target();
    // The query passes `without_secrets` before it is quoted, as does the body below; a new field
    // taken from the request needs the same treatment.
    LogField query_field{"query", quoted_loggable(without_secrets(target_query(target)))};
    const bool with_payload = route.body_in_span == BodyInSpan::AsPayload;
    LogField payload_field{"payload", with_payload ? quoted_loggable(without_secrets(request.body())) : std::string()};
    // The four cases cover context and payload each being present or not, so an absent one is left
    // out of the span instead of logged empty.
    if (context_ && with_payload) return LogSpan(server_logger(), route.name, {*context_, query_field, payload_field});
    if (context_) return LogSpan(server_logger(), route.name, {*context_, query_field});
    if (with_payload) return LogSpan(server_logger(), route.name, {query_field, payload_field});
    return LogSpan(server_logger(), route.name, {query_field});
}

// Tells a wrong method from an unknown path: if only a POST route has the path, a GET yields 405,
// and with no such path 404. Methods compare exactly, so HEAD does not match a GET entry. A
// returned pointer refers into `routes_` and must not outlive the router.
std::variant<const Router::Route *, http::status> Router::find(http::verb method, std::string_view path) const {
    bool path_known = false;
    for (const auto &route : routes_) {
        if (route.path != path && !(route.below && path.starts_with(route.path))) continue;
        path_known = true;
        if (route.method == method) return &route;
    }
    return path_known ? http::status::method_not_allowed : http::status::not_found;
}

} // namespace velk
