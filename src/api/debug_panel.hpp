#pragma once
// The debug panel page at / and /index.html.
#include "http/router.hpp"

namespace velk {

void mount_debug_panel(Router &router);

} // namespace velk
