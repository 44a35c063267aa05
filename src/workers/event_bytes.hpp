#pragma once
// One event's bytes on their way from the packager to the storage worker: a slice of the batch of board
// data it was cut from, shared rather than copied, so that cutting costs no allocation per event.
#include "common/byte_slice.hpp"

namespace velk {

using EventBytes = ByteSlice;

} // namespace velk
