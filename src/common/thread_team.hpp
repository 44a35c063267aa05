#pragma once
// Threads kept waiting between pieces of parallel work: starting a dozen threads costs about half a
// millisecond, as much as decoding a batch of tens of thousands of events on them takes, so work that is
// split often would otherwise spend a fifth of its time starting threads.
#include <cstdint>
#include <functional>

namespace velk {

// Runs `run(i)` for i = 1 .. helpers on the kept threads (started the first time they are needed) and
// returns true once every call has returned; `run` must not throw. Returns false at once, running
// nothing, when the kept threads are busy with another caller's work, or the caller is one of them:
// the caller then starts threads of its own.
bool run_on_kept_threads(std::uint64_t helpers, const std::function<void(std::uint64_t)> &run,
                         const std::function<void()> &run_own);

} // namespace velk
