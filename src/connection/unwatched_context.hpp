#pragma once
// The context of the serial links' ports: a context that no thread runs.
//
// A serial link is read by its board reader (a read after poll) and written with plain non-blocking
// writes; the runtime never waits on it. A port of the runtime's own context would be watched by its
// reactor all the same (each descriptor is, edge-triggered, from the moment it is opened), and every
// arrival of board data would wake a runtime thread for nothing. The port object stays private to its
// link, whose operations never use its asynchronous members: on this context they would never complete.
#include <boost/asio/io_context.hpp>

namespace velk {

boost::asio::io_context &unwatched_context();

} // namespace velk
