#include "export/csv_export.hpp"

#include "acquisition/open_chunks.hpp"

#include "export/merge_window_labels.hpp"
#include "export/board_params_of.hpp"

#include <algorithm>
#include <string>

namespace velk {
namespace {

// One event's rows, assembled as 32-bit floats before they are written; a cell that receives no value
// stays empty.
class EventTable {
  public:
    EventTable(std::size_t rows, std::size_t columns)
        : columns_(columns), cells_(rows * columns, 0.0f),
          filled_(rows * columns, false) {}
    void set(std::size_t row, std::size_t column, float value) {
        cells_[row * columns_ + column] = value;
        filled_[row * columns_ + column] = true;
    }
    std::size_t rows() const { return columns_ ? cells_.size() / columns_ : 0; }
    Result<void, std::string> write(CsvFile &out) const {
        for (std::size_t r = 0; r < rows(); ++r) {
            for (std::size_t c = 0; c < columns_; ++c) {
                const std::size_t at = r * columns_ + c;
                if (filled_[at]) {
                    out.field(cells_[at]);
                } else {
                    out.empty_field();
                }
            }
            if (auto ended = out.end_record(); !ended) return ended;
        }
        return {};
    }

  private:
    std::size_t columns_;
    std::vector<float> cells_;
    std::vector<bool> filled_;
};

Result<void, std::string> write_header(CsvFile &out, std::span<const std::uint64_t> channels, bool with_timing) {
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

Result<void, std::string> write_event(CsvFile &out, std::uint64_t samples, const DecodedEvent &event,
                                      std::span<const std::uint64_t> channels, std::uint64_t position,
                                      bool with_timing) {
    const auto merged = merge_window_labels(event.waves.window_labels);
    const std::size_t per_channel = with_timing ? 4 : 3;
    EventTable table(samples * merged.size(), 2 + per_channel * channels.size());
    for (std::size_t row = 0; row < table.rows(); ++row) {
        table.set(row, 0, 0.0f);
        table.set(row, 1, static_cast<float>(position));
    }
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const auto c = channels[k];
        if (c >= event.waves.data.size() || event.waves.data[c].empty() || samples == 0) continue;
        const auto &data = event.waves.data[c];
        const auto &labels = event.waves.window_labels[c];
        const auto &time = event.waves.time[c];
        const std::vector<std::uint32_t> *timing =
            with_timing && event.window_timing && c < event.window_timing->size() ? &(*event.window_timing)[c] : nullptr;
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

std::string piece_file_name(const std::string &acquisition_name, std::uint64_t piece) {
    return acquisition_name + " (chunk " + std::to_string(piece) + ").csv";
}

// The decoded events of one piece in index order, each read, decoded and corrected; an event that fails
// any step is left out.
struct PieceEvents {
    std::shared_ptr<const ChunkWalk> chunks;
    const BoardParams &board;
    std::span<const std::uint64_t> indices;
    std::size_t at = 0;

    std::optional<DecodedEvent> next() {
        while (at < indices.size()) {
            auto raw = chunks->get(indices[at++]);
            if (!raw) continue;
            auto decoded = decode_event(*raw, board);
            if (decoded) return std::move(decoded).value();
        }
        return std::nullopt;
    }
};

} // namespace

std::vector<std::uint64_t> exported_channels(std::span<const DecodedEvent> events) {
    std::vector<std::uint64_t> channels;
    for (const auto &event : events) {
        for (std::size_t c = 0; c < event.waves.data.size(); ++c) {
            if (!event.waves.data[c].empty()) channels.push_back(c);
        }
    }
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    return channels;
}

Result<void, std::string> export_csv(std::span<const DecodedEvent> events, CsvFile &writer, const BoardParams &board) {
    const bool with_timing = board.traits->timing == EventTiming::PerWindow;
    const auto channels = exported_channels(events);
    if (auto header = write_header(writer, channels, with_timing); !header) return header;
    for (std::size_t e = 0; e < events.size(); ++e) {
        if (auto rows = write_event(writer, board.geometry.samples, events[e], channels, e, with_timing); !rows) return rows;
    }
    return {};
}

Result<void, ExportError> export_csv_from_acq(const Acquisition &acquisition, std::span<const std::uint64_t> indices,
                                              const std::filesystem::path &out_dir, const Corrections &corrections,
                                              std::uint64_t chunk_size, const ExportProgress &progress) {
    using Kind = ExportError::Kind;
    if (chunk_size == 0) return fail(ExportError(Kind::InvalidOptions));
    auto text = acquisition.metadata_str();
    if (!text) return fail(ExportError(Kind::AcquisitionAccess, debug(MetadataError(MetadataError::Kind::InvalidFormat))));
    auto metadata = Metadata::try_from(*text);
    if (!metadata) return fail(ExportError(Kind::AcquisitionAccess, debug(metadata.error())));
    const auto board = board_params_of(metadata->params);
    if (indices.empty()) return {};
    auto name = acquisition.name();
    if (!name) return fail(ExportError(Kind::InvalidPath));

    // The chunks stay open across the export and each piece reads from one look at them, so that
    // reading an event does not walk every chunk before it.
    OpenChunks chunks(acquisition.path());
    for (std::uint64_t piece = 0; piece * chunk_size < indices.size(); ++piece) {
        const auto piece_indices = indices.subspan(piece * chunk_size, std::min<std::uint64_t>(chunk_size, indices.size() - piece * chunk_size));
        if (!board) return fail(ExportError(Kind::ParsingError, std::string(display(board.error()))));
        auto file = CsvFile::create(out_dir / piece_file_name(*name, piece));
        if (!file) return fail(ExportError(Kind::InvalidPath));

        std::vector<DecodedEvent> events;
        events.reserve(piece_indices.size());
        Corrected corrected(PieceEvents{chunks.current(), *board, piece_indices}, corrections);
        while (auto event = corrected.next()) {
            if (event->ok()) events.push_back(std::move(*event).value());
        }
        auto written = export_csv(events, *file, *board);
        if (written) written = file->finish();
        if (!written) return fail(ExportError(Kind::CsvError, written.error()));
        const std::uint64_t done = piece * chunk_size + piece_indices.size();
        if (progress && !progress(done, indices.size())) return fail(ExportError(Kind::Stopped));
    }
    return {};
}

} // namespace velk
