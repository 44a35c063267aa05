#pragma once
// Events as Python objects: the raw-event dict, the decoded-event dict of lists, and the same event as
// numpy arrays.
#include "common/bytes.hpp"
#include "parsing/events.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace velk::py {

nanobind::dict raw_event_dict(const Bytes &raw, std::uint64_t index);
nanobind::dict decoded_event_dict(const DecodedEvent &event);
// numpy is imported only here, on first use.
nanobind::dict decoded_event_arrays(DecodedEvent &&event);

} // namespace velk::py
