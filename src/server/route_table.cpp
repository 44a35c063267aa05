#include "server/route_table.hpp"

#include "api/debug_panel.hpp"
#include "api/docs_routes.hpp"
#include "api/routes.hpp"
#include "common/log_text.hpp"

namespace velk {

Router route_table(std::shared_ptr<const ServerState> state, bool token_required) {
    Router router(LogField{"state", "ServerState { root: " + quoted_loggable(state->root.native()) + " }"});
    ApiRoutes api(router, std::move(state));
    add_connection_routes(api);
    add_board_routes(api);
    add_server_routes(api);
    add_status_routes(api);
    add_acquisition_routes(api);
    add_run_routes(api);
    add_live_routes(api);
    // The document is built from the routes registered so far: the pages stay out of it.
    mount_api_docs(router, token_required);
    mount_debug_panel(router);
    return router;
}

} // namespace velk
