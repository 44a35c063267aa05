#include "export/csv_export.hpp"

#include "acquisition/chunk_walk.hpp"

#include "common/os_error.hpp"
#include "common/parallel.hpp"
#include "export/board_params_of.hpp"
#include "export/merge_window_labels.hpp"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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
        filled_.assign(rows * columns, 0);
    }
    void set(std::size_t row, std::size_t column, float value) {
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
    table.reset(samples * merged.size(), 2 + per_channel * channels.size());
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

// A piece's file while it is written: hidden, and renamed to its own name once whole.
std::filesystem::path partial_path(const std::filesystem::path &final_path) {
    return final_path.parent_path() / ("." + final_path.filename().string() + ".part");
}

// The path that could not be written, with the system's reason; a folder that does not exist is the usual
// one, since the export writes into `out_dir` and does not make it.
std::string path_failure(const std::filesystem::path &path, int error_number) {
    std::string text = path.string() + ": " + os_error_text(error_number);
    if (error_number == ENOENT) text += "; the output folder must exist";
    return text;
}

struct PieceOutcome {
    std::optional<ExportError> error; // nothing: the piece's partial file is whole
    ExportReport report;
};

struct PieceJob {
    const ChunkWalk &chunks;
    const BoardParams &board;
    const Corrections &corrections;
    const std::atomic<bool> &stop;

    // Reads, decodes and corrects the piece's events in index order, counting those left out, and writes
    // them to `path`; nothing is written once `stop` is seen. `events` is the thread's own, reused from
    // piece to piece so that the decoded lists keep their memory.
    PieceOutcome run(std::span<const std::uint64_t> indices, const std::filesystem::path &path,
                     std::vector<DecodedEvent> &events) const {
        PieceOutcome outcome;
        auto file = CsvFile::create(path);
        if (!file) {
            outcome.error = ExportError(ExportError::Kind::InvalidPath, path_failure(path.parent_path(), errno));
            return outcome;
        }
        if (events.size() < indices.size()) events.resize(indices.size());
        std::size_t kept = 0;
        for (const auto index : indices) {
            if (stop.load(std::memory_order_relaxed)) {
                outcome.error = ExportError(ExportError::Kind::Stopped);
                return outcome;
            }
            auto raw = chunks.get(index);
            if (!raw) {
                ++(raw.error().kind == AcquisitionError::Kind::IndexOutOfBounds ? outcome.report.past_end
                                                                                  : outcome.report.unreadable);
                continue;
            }
            DecodedEvent &decoded = events[kept];
            if (!decode_event_into(*raw, board, decoded)) {
                ++outcome.report.undecodable;
                continue;
            }
            if (!corrections.apply(decoded.waves)) {
                ++outcome.report.uncorrectable;
                continue;
            }
            ++kept;
        }
        auto written = export_csv(std::span(events.data(), kept), *file, board);
        if (written) written = file->finish();
        if (!written) outcome.error = ExportError(ExportError::Kind::CsvError, written.error());
        return outcome;
    }
};

// Pieces finished by the threads, handed to the calling thread in piece order.
class FinishedPieces {
  public:
    explicit FinishedPieces(std::uint64_t pieces) : outcomes_(pieces) {}
    void put(std::uint64_t piece, PieceOutcome outcome) {
        {
            std::lock_guard lock(mutex_);
            outcomes_[piece] = std::move(outcome);
        }
        ready_.notify_all();
    }
    // The piece's outcome once it is there, or nothing after `wait`.
    std::optional<PieceOutcome> take(std::uint64_t piece, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return outcomes_[piece].has_value(); })) return std::nullopt;
        return std::move(outcomes_[piece]);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<PieceOutcome>> outcomes_;
};

// How often the calling thread asks whether to go on while a piece is being written.
constexpr std::chrono::milliseconds keep_going_interval{20};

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
    const bool with_timing = board.model->timing == EventTiming::PerWindow;
    const auto channels = exported_channels(events);
    if (auto header = write_header(writer, channels, with_timing); !header) return header;
    EventTable table;
    for (std::size_t e = 0; e < events.size(); ++e) {
        if (auto rows = write_event(writer, table, board.geometry.samples, events[e], channels, e, with_timing); !rows) {
            return rows;
        }
    }
    return {};
}

Result<ExportReport, ExportError> export_csv_from_acq(const Acquisition &acquisition,
                                                      std::span<const std::uint64_t> indices,
                                                      const std::filesystem::path &out_dir,
                                                      const Corrections &corrections, std::uint64_t chunk_size,
                                                      const ExportHooks &hooks) {
    if (chunk_size == 0) return fail(ExportError(ExportError::Kind::InvalidOptions));
    auto metadata = acquisition.metadata();
    if (!metadata) return fail(ExportError(ExportError::Kind::AcquisitionAccess, debug(metadata.error())));
    return export_csv_from_acq(acquisition, metadata->params, indices, out_dir, corrections, chunk_size, hooks);
}

Result<ExportReport, ExportError> export_csv_from_acq(const Acquisition &acquisition, const Params &params,
                                                      std::span<const std::uint64_t> indices,
                                                      const std::filesystem::path &out_dir,
                                                      const Corrections &corrections, std::uint64_t chunk_size,
                                                      const ExportHooks &hooks) {
    using Kind = ExportError::Kind;
    if (chunk_size == 0) return fail(ExportError(Kind::InvalidOptions));
    const auto board = board_params_of(params);
    ExportReport report;
    report.requested = indices.size();
    if (indices.empty()) return report;
    auto name = acquisition.name();
    if (!name) return fail(ExportError(Kind::InvalidPath, acquisition.path().string()));
    if (!board) {
        std::string detail(display(board.error()));
        if (board.error() == ParsingError::UnsupportedModel) detail += ": " + unsupported_model_text(params.model);
        return fail(ExportError(Kind::ParsingError, std::move(detail)));
    }

    // The chunks stay open across the export and every piece reads from one walk of them, so that
    // reading an event does not walk every chunk before it.
    const ChunkWalk walk = ChunkWalk::of(acquisition.path());
    const std::uint64_t pieces = piece_count(indices.size(), chunk_size);
    const auto piece_indices = [&](std::uint64_t piece) {
        const std::uint64_t first = piece * chunk_size;
        return indices.subspan(first, std::min<std::uint64_t>(chunk_size, indices.size() - first));
    };
    const auto final_path = [&](std::uint64_t piece) { return out_dir / piece_file_name(*name, piece); };

    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> next_piece = 0;
    FinishedPieces finished(pieces);
    const PieceJob job{walk, *board, corrections, stop};
    const auto write_pieces = [&] {
        std::vector<DecodedEvent> events;
        for (std::uint64_t piece; !stop.load() && (piece = next_piece.fetch_add(1)) < pieces;) {
            finished.put(piece, job.run(piece_indices(piece), partial_path(final_path(piece)), events));
        }
    };
    std::optional<ExportError> failure;
    std::uint64_t renamed = 0;
    {
        std::vector<std::jthread> threads;
        for (std::uint64_t t = 0; t < slice_count(pieces, 1); ++t) threads.emplace_back(write_pieces);
        while (renamed < pieces && !failure) {
            auto outcome = finished.take(renamed, keep_going_interval);
            if (!outcome) {
                if (hooks.keep_going && !hooks.keep_going()) failure = ExportError(Kind::Stopped);
                continue;
            }
            if (outcome->error) {
                failure = std::move(outcome->error);
                break;
            }
            std::error_code renaming;
            std::filesystem::rename(partial_path(final_path(renamed)), final_path(renamed), renaming);
            if (renaming) {
                failure = ExportError(Kind::InvalidPath, path_failure(final_path(renamed), renaming.value()));
                break;
            }
            report += outcome->report;
            ++renamed;
            const std::uint64_t done = std::min<std::uint64_t>(renamed * chunk_size, indices.size());
            const bool go_on = (!hooks.progress || hooks.progress(done, indices.size())) &&
                               (renamed == pieces || !hooks.keep_going || hooks.keep_going());
            if (!go_on) failure = ExportError(Kind::Stopped);
        }
        stop = true;
    }
    // Pieces written past a failure never take their names.
    for (std::uint64_t piece = renamed; piece < pieces; ++piece) {
        std::error_code ignored;
        std::filesystem::remove(partial_path(final_path(piece)), ignored);
    }
    if (failure) return fail(std::move(*failure));
    return report;
}

} // namespace velk
