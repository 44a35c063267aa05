#pragma once
// The debug panel page at / and /index.html.
#include "web_api/router.hpp"

namespace velk {

void mount_debug_panel(Router &router);

} // namespace velk
