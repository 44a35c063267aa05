/*
 * Writes decoded events as one CSV table. The channels are gathered over all events first, because
 * header and rows must agree on the same columns even when an event lacks some of them. Each event
 * is then laid out in a reusable grid, one row per sample of each merged window, and written
 * before the next is begun. A failed write ends the export at once and its error goes back to the
 * caller.
 */
#include "export/csv_events.hpp"

#include "export/merge_window_labels.hpp"

#include <algorithm>

namespace velk {
namespace {

// One event's rows, assembled as 32-bit floats before they are written; a cell that receives no value
// stays empty. One table serves every event of a file, keeping its memory.
class EventTable {
  public:
    void reset(std::size_t rows, std::size_t columns) {
        columns_ = columns;
        rows_ = rows;
        cells_.assign(rows * columns, 0.0f);
        // Kept apart from the values so that a measured 0 is written as 0 while an untouched cell
        // stays blank.
        filled_.assign(rows * columns, 0);
    }
    void set(std::size_t row, std::size_t column, float value) {
        // No bounds check here: callers keep row and column inside the last reset.
        cells_[row * columns_ + column] = value;
        filled_[row * columns_ + column] = 1;
    }
    std::size_t rows() const { return rows_; }
    Result<void, std::string> write(CsvFile &out) const {
        const float *cell = cells_.data();
        const std::uint8_t *filled = filled_.data();
        for (std::size_t r = 0; r < rows_; ++r) {
            for (std::size_t c = 0; c < columns_; ++c, ++cell, ++filled) {
                if (*filled) {
                    out.field(*cell);
                } else {
                    out.empty_field();
                }
            }
            if (auto ended = out.end_record(); !ended) return ended;
        }
        return {};
    }

  private:
    std::size_t columns_ = 0, rows_ = 0;
    std::vector<float> cells_;
    std::vector<std::uint8_t> filled_;
};

Result<void, std::string> write_header(CsvFile &out, std::span<const std::uint64_t> channels, bool with_timing) {
    // The order must match the offsets in `write_event`: with timing, the second channel's four
    // fields start at column 2 + 4 * 1 = 6.
    out.field("acq_num");
    out.field("evt_num");
    for (auto c : channels) {
        const auto number = std::to_string(c);
        out.field("windnum_ch" + number);
        out.field("data_ch" + number);
        out.field("time_ch" + number);
        if (with_timing) out.field("timing_ch" + number);
    }
    return out.end_record();
}

Result<void, std::string> write_event(CsvFile &out, EventTable &table, std::uint64_t samples,
                                      const DecodedEvent &event, std::span<const std::uint64_t> channels,
                                      std::uint64_t position, bool with_timing) {
    const auto merged = merge_window_labels(event.waves.window_labels);
    const std::size_t per_channel = with_timing ? 4 : 3;
    // With 64 samples, 3 merged windows and 2 timed channels this gives 192 rows of 10 cells.
    table.reset(samples * merged.size(), 2 + per_channel * channels.size());
    for (std::size_t row = 0; row < table.rows(); ++row) {
        table.set(row, 0, 0.0f);
        table.set(row, 1, static_cast<float>(position));
    }
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const auto c = channels[k];
        // A channel on the list may be absent from this event, and its cells then stay empty; the
        // samples test also guards the division below.
        if (c >= event.waves.data.size() || event.waves.data[c].empty() || samples == 0) continue;
        const auto &data = event.waves.data[c];
        const auto &labels = event.waves.window_labels[c];
        const auto &time = event.waves.time[c];
        const std::vector<std::uint32_t> *timing =
            with_timing && event.window_timing && c < event.window_timing->size() ? &(*event.window_timing)[c] : nullptr;
        // The channel's rows begin at the block of its first label, or at block 0 if that is not
        // found. With 64 samples, merged labels 5, 6, 7, 8 and channel labels 7, 8, sample 70
        // lands in row 2 * 64 + 70 = 198, under label 8.
        std::size_t first_window = 0;
        if (!labels.empty()) {
            auto found = std::find(merged.begin(), merged.end(), labels.front());
            if (found != merged.end()) first_window = static_cast<std::size_t>(found - merged.begin());
        }
        const std::size_t column = 2 + per_channel * k;
        // A channel whose rows would run past the table keeps its remaining cells empty.
        for (std::size_t i = 0; i < data.size() && first_window * samples + i < table.rows(); ++i) {
            const std::size_t row = first_window * samples + i;
            const std::size_t window = i / samples;
            if (window < labels.size()) table.set(row, column, labels[window]);
            table.set(row, column + 1, data[i]);
            if (i < time.size()) table.set(row, column + 2, time[i]);
            if (timing && window < timing->size()) table.set(row, column + 3, static_cast<float>((*timing)[window]));
        }
    }
    return table.write(out);
}

} // namespace

std::vector<std::uint64_t> exported_channels(std::span<const DecodedEvent> events) {
    std::vector<std::uint64_t> channels;
    for (const auto &event : events) {
        for (std::size_t c = 0; c < event.waves.data.size(); ++c) {
            if (!event.waves.data[c].empty()) channels.push_back(c);
        }
    }
    // `unique` removes only neighbouring duplicates, so the sort must come first; it also puts the
    // columns in ascending channel order.
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    return channels;
}

Result<void, std::string> export_csv(std::span<const DecodedEvent> events, CsvFile &writer, const BoardParams &board) {
    const bool with_timing = board.model->timing == EventTiming::PerWindow;
    const auto channels = exported_channels(events);
    if (auto header = write_header(writer, channels, with_timing); !header) return header;
    EventTable table;
    for (std::size_t e = 0; e < events.size(); ++e) {
        // The event number is the index in `events`, so it starts at 0 on each call.
        if (auto rows = write_event(writer, table, board.geometry.samples, events[e], channels, e, with_timing); !rows) {
            return rows;
        }
    }
    return {};
}

} // namespace velk
