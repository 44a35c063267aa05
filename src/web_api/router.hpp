#pragma once
// Exact-path routing: a path that is not in the table answers 404, a known path with another method
// 405, both without a body.
#include "web_api/http_types.hpp"
#include "web_api/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <string>
#include <vector>

namespace velk {

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(const ServerState &, const HttpRequest &)>;

class Router {
  public:
    Router &route(boost::beast::http::verb method, std::string path, RouteHandler handler);
    boost::asio::awaitable<HttpResponse> dispatch(const ServerState &state, const HttpRequest &request) const;

  private:
    struct Route {
        boost::beast::http::verb method;
        std::string path;
        RouteHandler handler;
    };
    std::vector<Route> routes_;
};

// Every route of the API.
Router build_router();

} // namespace velk
