#pragma once
// The API document (OpenAPI 3.0.3) of the routes a router serves: each route's own entry under its path
// and method, then the schemas of the bodies. Paths and components are written sorted by name.
#include "http/router.hpp"

#include <boost/json/object.hpp>

namespace velk {

// With `token_required`, every operation asks for the bearer token (the panel's cookie carries the same).
boost::json::object api_document(const Router &router, bool token_required = false);

} // namespace velk
