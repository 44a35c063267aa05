#pragma once
// The table of every route the server answers: the API's route groups, then the pages, whose document
// lists the groups' routes.
#include "web_api/router.hpp"

namespace velk {

// With `token_required`, the API document declares the bearer token.
Router route_table(bool token_required = false);

} // namespace velk
