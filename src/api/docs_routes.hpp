#pragma once
// The API document at /openapi.json and the documentation page under /api/, built from the routes
// already in the router.
#include "http/router.hpp"

namespace velk {

void mount_api_docs(Router &router, bool token_required = false);

} // namespace velk
