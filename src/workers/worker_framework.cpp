/*
 * An atomic increment numbers requests from 0, whichever thread asks.
 */
#include "workers/worker_framework.hpp"

namespace velk {

namespace {
std::atomic<std::size_t> CURRENT_ID{0};
}

std::size_t next_request_id() { return CURRENT_ID.fetch_add(1); }

} // namespace velk
