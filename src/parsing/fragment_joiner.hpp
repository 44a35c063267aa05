#pragma once
// Joining an event that a board sends in numbered fragments, each cut from the stream as a package of
// its own. The model that sends fragments says how they join; the packager feeds it the fragments in
// order and sends each event it finishes.
#include "common/byte_slice.hpp"
#include "common/bytes.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace velk {

class FragmentJoiner {
  public:
    virtual ~FragmentJoiner() = default;
    // Takes the next fragment (kept as it is until its event is finished); gives the event it finishes
    // when the fragment begins another one.
    virtual std::optional<Bytes> add(ByteSlice fragment) = 0;
    // The event under construction, finished as it is; nothing when none is.
    virtual std::optional<Bytes> finish() = 0;
    // Whether an event is under construction.
    virtual bool building() const = 0;
    // An event is finished this long after its last fragment, whether or not more data comes.
    virtual std::chrono::milliseconds quiet_period() const = 0;
};

// Makes a model's joiner for events of at most `max_event_size` bytes: one that would grow past it is
// finished before the fragment that would make it so.
using FragmentJoinerFactory = std::unique_ptr<FragmentJoiner> (*)(std::size_t max_event_size);

} // namespace velk
