#include "api/docs_routes.hpp"

#include "api/api_document.hpp"
#include "api/embedded_files.hpp"
#include "http/request_target.hpp"
#include "http/responses.hpp"

#include <boost/json/serialize.hpp>

#include <memory>

namespace velk {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view docs_prefix = "/api/";

std::string_view content_type_of(std::string_view name) {
    const auto dot = name.rfind('.');
    const auto extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".css") return "text/css; charset=utf-8";
    if (extension == ".js") return "text/javascript; charset=utf-8";
    if (extension == ".png") return "image/png";
    return "application/octet-stream";
}

// Parameters by value: the coroutine outlives the call that started it.
boost::asio::awaitable<HttpResponse> serve_document(std::shared_ptr<const std::string> document) {
    co_return content_response(*document, "application/json");
}

boost::asio::awaitable<HttpResponse> redirect_to_docs() { co_return redirect_response(docs_prefix); }

boost::asio::awaitable<HttpResponse> serve_docs_file(std::string path) {
    auto name = std::string_view(path).substr(docs_prefix.size());
    if (name.empty()) name = "index.html";
    const auto *file = find_embedded_file(swagger_ui_files(), name);
    if (!file) co_return empty_response(http::status::not_found);
    co_return content_response(file->bytes, content_type_of(file->name));
}

} // namespace

void mount_api_docs(Router &router, bool token_required) {
    // Built once, from the routes registered so far: the document lists what is served.
    auto document = std::make_shared<const std::string>(boost::json::serialize(api_document(router, token_required)));
    router
        .page("/openapi.json", "openapi",
              [document](const HttpRequest &, const LogSpan &) { return serve_document(document); },
              PageAccess::Guarded)
        .page("/api", "api_docs", [](const HttpRequest &, const LogSpan &) { return redirect_to_docs(); },
              PageAccess::Open)
        .page(std::string(docs_prefix), "api_docs",
              [](const HttpRequest &request, const LogSpan &) {
                  return serve_docs_file(std::string(target_path(request.target())));
              },
              PageAccess::Open, true);
}

} // namespace velk
