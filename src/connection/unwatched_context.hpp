#pragma once
// The context of the links' sockets and ports: a context that no thread runs.
//
// A link is read by its board reader (the system's batch receive, or a read after poll) and written with
// plain non-blocking writes; the runtime never waits on it. A socket or port of the runtime's own context
// would be watched by its reactor all the same (each descriptor is, edge-triggered, from the moment it is
// opened), and every arrival of board data would wake a runtime thread for nothing: at a board's full
// rate, tens of thousands of wake-ups a second. Asynchronous operations on a link therefore never
// complete.
#include <boost/asio/io_context.hpp>

namespace velk {

boost::asio::io_context &unwatched_context();

} // namespace velk
