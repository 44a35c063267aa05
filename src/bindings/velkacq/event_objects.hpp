#pragma once
// Events as Python objects: the raw-event dict, the decoded-event dict of lists, and the same event as
// numpy arrays.
#include "common/bytes.hpp"
#include "bulk/decoded_batch.hpp"
#include "parsing/events.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace velk::py {

nanobind::dict raw_event_dict(const Bytes &raw, std::uint64_t index);
nanobind::dict decoded_event_dict(const DecodedEvent &event);
// numpy is imported only here, on first use.
nanobind::dict decoded_event_arrays(DecodedEvent &&event);
// Many events: (uint8 bytes, uint64 offsets), the arrays taking over the vectors' memory.
nanobind::tuple raw_events_arrays(LargeBuffer<std::uint8_t> &&bytes, std::vector<std::uint64_t> &&offsets);
// The batch's arrays under the keys of a decoded event, blocks of (events, channels, n) when uniform,
// otherwise flat with "data_offsets", "time_offsets" and "window_offsets".
nanobind::dict decoded_batch_arrays(DecodedBatch &&batch);

} // namespace velk::py
