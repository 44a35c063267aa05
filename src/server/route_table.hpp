#pragma once
// The table of every route the server answers: the API's route groups, then the pages, whose document
// lists the groups' routes.
#include "api/server_state.hpp"
#include "http/router.hpp"

#include <memory>

namespace velk {

// The API's handlers share `state`; with `token_required`, the API document declares the bearer token.
Router route_table(std::shared_ptr<const ServerState> state, bool token_required = false);

} // namespace velk
