// The route table and the API document are built from one list: every API route is registered with its
// entry, the document lists exactly those, and the pages stay out of it.
#include "server/route_table.hpp"
#include "api/api_document.hpp"
#include "http/router.hpp"
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace velk {
namespace {

namespace http = boost::beast::http;

// Registration needs a handler, but these tests only look at routes and never call one. The
// co_return is what makes the lambda a coroutine.
RouteHandler no_handler() {
    return [](const HttpRequest &, const LogSpan &) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse{};
    };
}

TEST(ApiDocument, ListsEveryApiRouteOfTheRouterAndNoPage) {
    const auto router = route_table(std::make_shared<const ServerState>());
    // Pairs of path and name in sets make the comparison independent of order and strict both
    // ways: a route missing from the document fails it, and so does an entry with no route.
    std::set<std::pair<std::string, std::string>> routes;
    for (const auto &route : router.routes()) {
        // A route without an operation is a page and is not expected in the document.
        if (route.operation) routes.emplace(route.path, route.name);
    }
    const auto document = api_document(router);
    std::set<std::pair<std::string, std::string>> listed;
    for (const auto &[path, methods] : document.at("paths").as_object()) {
        for (const auto &[method, operation] : methods.as_object()) {
            listed.emplace(std::string(path), std::string(operation.at("operationId").as_string()));
        }
    }
    EXPECT_EQ(listed, routes);
    EXPECT_FALSE(document.at("paths").as_object().contains("/openapi.json"));
    EXPECT_FALSE(document.at("paths").as_object().contains("/"));
}

TEST(ApiDocument, ARouteAddedToTheTableAppearsUnderItsPathAndMethod) {
    Router router;
    // The numeric status 500 becomes the string key "500" in the document, and the single tag
    // becomes an array of one.
    router.route(http::verb::put, "/somewhere", "do_something", no_handler(),
                 {"tools", "Do something.", "Do something, at length.", {}, std::nullopt, {{500, "It failed", {}}}});
    const auto document = api_document(router);
    // at() throws when a key is absent, so a missing path or method ends the test here.
    const auto &operation = document.at("paths").at("/somewhere").at("put");
    EXPECT_EQ(operation.at("operationId"), "do_something");
    EXPECT_EQ(operation.at("tags").as_array().at(0), "tools");
    EXPECT_EQ(operation.at("summary"), "Do something.");
    EXPECT_EQ(operation.at("responses").at("500").at("description"), "It failed");
}

TEST(ApiDocument, ARouteGroupRegistersItsRoutesWithTheirEntries) {
    Router router;
    ApiRoutes routes(router, std::make_shared<const ServerState>());
    add_connection_routes(routes);
    const auto document = api_document(router);
    // This counts paths, not routes: two methods on one path count once. A route added to the
    // group under a new path changes the number.
    EXPECT_EQ(document.at("paths").as_object().size(), 8u);
    const auto &operation = document.at("paths").at("/connection/disconnect").at("put");
    EXPECT_EQ(operation.at("operationId"), "disconnect");
    EXPECT_EQ(operation.at("tags").as_array().at(0), "connection");
    EXPECT_EQ(operation.at("responses").at("500").at("description"), "Server failed to disconnect");
}

// The trailing true makes "/api/" match by prefix, while "/" without it matches only itself. So
// "/api", which lacks the slash, falls to neither page and is not found. A PUT to "/api/x.js"
// matches a path but not its method, hence 405 and not 404.
TEST(Router, APageServesEveryPathBelowItsPrefix) {
    Router router;
    router.page("/api/", "api_docs", no_handler(), PageAccess::Open, true).page("/", "debug", no_handler(), PageAccess::Open);
    EXPECT_TRUE(std::holds_alternative<const Router::Route *>(router.find(http::verb::get, "/api/x.js")));
    EXPECT_TRUE(std::holds_alternative<const Router::Route *>(router.find(http::verb::get, "/")));
    EXPECT_EQ(std::get<http::status>(router.find(http::verb::get, "/api")), http::status::not_found);
    EXPECT_EQ(std::get<http::status>(router.find(http::verb::put, "/api/x.js")), http::status::method_not_allowed);
}

} // namespace
} // namespace velk
