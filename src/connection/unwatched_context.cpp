#include "connection/unwatched_context.hpp"

namespace velk {

boost::asio::io_context &unwatched_context() {
    // Never destroyed: a link may outlive any static object.
    static auto *context = new boost::asio::io_context(1);
    return *context;
}

} // namespace velk
