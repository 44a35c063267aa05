/*
 * Keeps the table of routes and picks the entry that answers a method and path. build_router fills
 * the table first with the API routes, then with the documentation and the debug panel, and find
 * scans it in that order, so the earlier of two matching entries wins. API routes must be tied to
 * an entry of the API document, while pages are stored without one.
 */
#include "web_api/router.hpp"

#include "common/log_text.hpp"
#include "web_api/debug_panel.hpp"
#include "web_api/docs_routes.hpp"
#include "web_api/routes.hpp"

#include <stdexcept>

namespace velk {
namespace http = boost::beast::http;

Router &Router::add(Route route) {
    // An operation already set on the route is kept; otherwise it is looked up by the route's
    // name. The check comes before the push, so a throw leaves the table as it was.
    if (!route.operation) route.operation = find_api_operation(route.name);
    // A programming error, found by the first test that builds the router.
    if (!route.operation) throw std::logic_error("no API document entry for the route " + route.name);
    routes_.push_back(std::move(route));
    return *this;
}

Router &Router::route(http::verb method, std::string path, std::string name, RouteHandler handler) {
    return add({method, std::move(path), std::move(name), std::move(handler)});
}

Router &Router::streaming_route(http::verb method, std::string path, std::string name, StreamingRouteHandler handler) {
    return add({method, std::move(path), std::move(name), std::move(handler)});
}

Router &Router::event_stream_route(http::verb method, std::string path, std::string name, EventStreamHandler handler) {
    return add({method, std::move(path), std::move(name), std::move(handler)});
}

// Bypasses `add`, so a page needs no API document entry and its operation stays null. With `below`
// set, the path also answers for longer paths that start with it.
Router &Router::page(std::string path, std::string name, RouteHandler handler, bool below) {
    routes_.push_back({http::verb::get, std::move(path), std::move(name), std::move(handler), nullptr, below});
    return *this;
}

LogSpan Router::Route::span(const ServerState &state, const HttpRequest &request) const {
    const std::string_view target = request.target();
    const auto mark = target.find('?');
    // The part after the first '?', or an empty view without one: "/acq/show?name=a" gives
    // "name=a".
    const auto query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    return LogSpan(server_logger(), name,
                   {{"state", "ServerState { root: " + quoted_loggable(state.root.native()) + " }"},
                    {"query", quoted_loggable(query)}});
}

// Expects `path` without its query string, since entries are compared with the whole of it. The
// returned pointer refers into the table, so adding a route afterwards can leave it dangling.
std::variant<const Router::Route *, http::status> Router::find(http::verb method, std::string_view path) const {
    bool path_known = false;
    for (const auto &route : routes_) {
        if (route.path != path && !(route.below && path.starts_with(route.path))) continue;
        path_known = true;
        // A path match with another method does not end the scan, because one path may have
        // several entries. GET "/board/raw" passes the PUT entry and finds the next one; DELETE on
        // it finds neither and ends as 405, while an unlisted path gives 404.
        if (route.method == method) return &route;
    }
    return path_known ? http::status::method_not_allowed : http::status::not_found;
}

Router build_router(bool token_required) {
    using http::verb;
    Router router;
    // The third argument is the key for the API document and also names the log span. It may
    // differ from the handler's name, as "write" and write_raw do, but changing it without the
    // document entry makes `add` throw.
    router.route(verb::put, "/connection/udp", "connect_udp", connect_udp)
        .route(verb::put, "/connection/serial", "configure_serial", configure_serial)
        .route(verb::put, "/connection/d2xx", "configure_d2xx", configure_d2xx)
        .route(verb::put, "/connection/d3xx", "connect_d3xx", connect_d3xx)
        .route(verb::put, "/connection/disconnect", "disconnect", disconnect)
        .route(verb::put, "/connection/clear", "clear_buffers", clear_buffers)
        .route(verb::get, "/connection/info", "connection_info", connection_info)
        .route(verb::get, "/connection/list", "list_connections", list_connections)
        .route(verb::put, "/board/raw", "write", write_raw)
        .route(verb::get, "/board/raw", "read", read_raw)
        .route(verb::put, "/server/data-format", "set_packager_configuration", set_packager_configuration)
        .route(verb::put, "/server/shutdown", "shutdown", shutdown)
        .route(verb::get, "/server/debug-info", "debug_info", debug_info)
        .route(verb::get, "/server/status", "status", status)
        .event_stream_route(verb::get, "/server/events", "events", events)
        .route(verb::post, "/acq", "create", create_acquisition)
        .route(verb::delete_, "/acq", "delete", delete_acquisition)
        .route(verb::put, "/acq/output", "set_output", set_output)
        .route(verb::get, "/acq/output", "get_output", get_output)
        .route(verb::get, "/acq/event", "event", event)
        .route(verb::get, "/acq/show", "show", show)
        .route(verb::get, "/acq/show-all", "show_all", show_all)
        .route(verb::get, "/acq/list", "list", list)
        .route(verb::put, "/acq/move", "move_acquisition", move_acquisition)
        .route(verb::get, "/acq/misc-data", "misc_data", misc_data)
        .streaming_route(verb::put, "/acq/misc-data", "set_misc_data", set_misc_data);
    mount_api_docs(router, token_required);
    mount_debug_panel(router);
    return router;
}

} // namespace velk
