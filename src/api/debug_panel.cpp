#include "api/debug_panel.hpp"

#include "api/embedded_files.hpp"
#include "http/responses.hpp"

namespace velk {

namespace {

boost::asio::awaitable<HttpResponse> serve_debug_panel(const HttpRequest &, const LogSpan &) {
    co_return content_response(debug_panel_files().front().bytes, "text/html; charset=utf-8");
}

} // namespace

void mount_debug_panel(Router &router) {
    router.page("/", "debug", serve_debug_panel, PageAccess::Open)
        .page("/index.html", "debug", serve_debug_panel, PageAccess::Open);
}

} // namespace velk
