#pragma once
// The API document (OpenAPI 3.0.3) of the routes a router serves: each route's own entry under its path
// and method, then the schemas of the bodies. Paths and components are written sorted by name.
#include "web_api/router.hpp"

#include <boost/json/object.hpp>

namespace velk {

boost::json::object api_document(const Router &router);

} // namespace velk
