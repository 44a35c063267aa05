#include "server/route_table.hpp"

#include "web_api/debug_panel.hpp"
#include "web_api/docs_routes.hpp"
#include "web_api/routes.hpp"

namespace velk {

Router route_table(bool token_required) {
    Router router;
    add_connection_routes(router);
    add_board_routes(router);
    add_server_routes(router);
    add_status_routes(router);
    add_acquisition_routes(router);
    // The document is built from the routes registered so far: the pages stay out of it.
    mount_api_docs(router, token_required);
    mount_debug_panel(router);
    return router;
}

} // namespace velk
