/*
 * Classifies methods by exclusion, so an unknown verb counts as changing state.
 */
#include "http/request_gate.hpp"

namespace velk {
namespace http = boost::beast::http;

bool changes_state(http::verb method) {
    return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

} // namespace velk
