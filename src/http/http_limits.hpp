#pragma once
// What one client may cost the server: bounds on time and size per connection and request, and on the
// number of connections at once.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velk {

struct HttpLimits {
    // From the end of one response (or the accept) to the first byte of the next request.
    std::chrono::milliseconds idle_timeout{60'000};
    // From the first byte of a request to the end of its header.
    std::chrono::milliseconds header_timeout{20'000};
    // Longest pause while a body is read or a response written.
    std::chrono::milliseconds transfer_timeout{60'000};
    // Longest a live stream's client may take nothing before it is dropped (its slot freed).
    std::chrono::milliseconds stream_stall_timeout{5'000};
    std::size_t max_header_bytes = 64 * 1024;
    // Bodies read into memory; a route that streams its body sets its own bound.
    std::uint64_t max_body_bytes = 4ull << 20;
    // Connections served at once; further clients wait in the listen queue. Zero: derived from the
    // process's descriptor limit.
    std::size_t max_connections = 0;
};

} // namespace velk
