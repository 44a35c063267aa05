#pragma once
// Decoded events as CSV text: a header naming each exported channel's columns, then per event one row
// per sample with each channel's window label, value and time (and window timing, for the models that
// time windows) side by side, the channels placed by their first window in the event's merged list.
#include "common/result.hpp"
#include "export/csv_file.hpp"
#include "parsing/board_model.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velk {

// Channels that hold samples in at least one of the events, ascending.
std::vector<std::uint64_t> exported_channels(std::span<const DecodedEvent> events);

// The header and every event's block of rows.
Result<void, std::string> export_csv(std::span<const DecodedEvent> events, CsvFile &writer, const BoardParams &board);

} // namespace velk
