#pragma once
// Faults injected where the chunk files meet the system: this test program's own pwrite, pwritev and
// ftruncate stand in for the C library's and fail on request with ENOSPC, as a full disk fails them.
// Unarmed, they pass every call on.
#include <cstdint>
#include <limits>

namespace file_faults {

constexpr std::uint64_t until_disarmed = std::numeric_limits<std::uint64_t>::max();

// Counts the calls from now on; the call numbered `first` (0: the next) and the `count - 1` after it
// fail. A `count` of 0 fails none: the calls are only counted. With `short_writes` a failing write first
// writes half its bytes and says so, as a disk that fills during a write does; what is left of it
// then goes to the next call.
void arm(std::uint64_t first, std::uint64_t count = 1, bool short_writes = false);
// Calls counted since the last `arm`.
std::uint64_t calls();
void disarm();

// Arms for its lifetime.
struct Armed {
    Armed(std::uint64_t first, std::uint64_t count = 1, bool short_writes = false) { arm(first, count, short_writes); }
    ~Armed() { disarm(); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

} // namespace file_faults
