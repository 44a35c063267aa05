#include "api/debug_panel.hpp"

#include "api/embedded_files.hpp"
#include "http/responses.hpp"

namespace velk {

namespace {

boost::asio::awaitable<HttpResponse> serve_debug_panel(const HttpRequest &, const LogSpan &) {
    co_return content_response(debug_panel_files().front().bytes, "text/html; charset=utf-8");
}

// The panel's scripts, served beside it under their file names.
template <const char *name>
boost::asio::awaitable<HttpResponse> serve_panel_script(const HttpRequest &, const LogSpan &) {
    co_return content_response(find_embedded_file(debug_panel_files(), name)->bytes, "text/javascript; charset=utf-8");
}

constexpr char charts_script[] = "panel_charts.js";
constexpr char stream_script[] = "panel_stream.js";

} // namespace

void mount_debug_panel(Router &router) {
    router.page("/", "debug", serve_debug_panel, PageAccess::Open)
        .page("/index.html", "debug", serve_debug_panel, PageAccess::Open)
        .page("/panel_charts.js", "debug", serve_panel_script<charts_script>, PageAccess::Open)
        .page("/panel_stream.js", "debug", serve_panel_script<stream_script>, PageAccess::Open);
}

} // namespace velk
