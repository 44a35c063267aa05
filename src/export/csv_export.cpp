#include "export/csv_export.hpp"

#include "acquisition/chunk_walk.hpp"
#include "common/os_error.hpp"
#include "common/parallel.hpp"
#include "common/piece_scheduler.hpp"
#include "export/board_params_of.hpp"
#include "export/csv_events.hpp"
#include "export/csv_file.hpp"
#include "parsing/board_model.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <string>

namespace velk {
namespace {

std::string piece_file_name(const std::string &acquisition_name, std::uint64_t piece) {
    return acquisition_name + " (chunk " + std::to_string(piece) + ").csv";
}

// A piece's file while it is written: hidden, and renamed to its own name once whole. Its name holds the
// process and the export's number in it, so exports into one folder at once (from threads or from other
// processes) never write into or remove each other's.
std::filesystem::path partial_path(const std::filesystem::path &final_path, const std::string &export_tag) {
    std::string name = ".";
    name += final_path.filename().string();
    name += export_tag;
    name += ".part";
    return final_path.parent_path() / name;
}

std::string next_export_tag() {
    static std::atomic<std::uint64_t> exports = 0;
    std::string tag = ".";
    tag += std::to_string(::getpid());
    tag += '.';
    tag += std::to_string(exports.fetch_add(1));
    return tag;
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

// Events read between two lettings go of their chunk pages.
constexpr std::size_t let_go_events = 64;

struct PieceJob {
    const ChunkWalk &chunks;
    const BoardParams &board;
    const Corrections &corrections;

    // Reads, decodes and corrects the piece's events in index order, counting those left out, and writes
    // them to `path`; nothing is written once a stop is asked for. `events` is the thread's own, reused
    // from piece to piece so that the decoded lists keep their memory.
    PieceOutcome run(std::span<const std::uint64_t> indices, const std::filesystem::path &path,
                     std::vector<DecodedEvent> &events, const std::stop_token &stop) const {
        PieceOutcome outcome;
        auto file = CsvFile::create(path);
        if (!file) {
            outcome.error = ExportError(ExportError::Kind::InvalidPath, path_failure(path.parent_path(), errno));
            return outcome;
        }
        if (events.size() < indices.size()) events.resize(indices.size());
        std::size_t kept = 0, let_go = 0;
        for (std::size_t p = 0; p < indices.size(); ++p) {
            const auto index = indices[p];
            // Each event is read once: its pages need not stay resident until the export ends. Every few
            // events, so that a sparse selection, whose reads map the pages between its events too, holds
            // few of them.
            if (p - let_go == let_go_events) {
                chunks.let_go_of_pages(indices.subspan(let_go, let_go_events));
                let_go = p;
            }
            if (stop.stop_requested()) {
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
        chunks.let_go_of_pages(indices.subspan(let_go));
        auto written = export_csv(std::span(events.data(), kept), *file, board);
        if (written) written = file->finish();
        if (!written) outcome.error = ExportError(ExportError::Kind::CsvError, written.error());
        return outcome;
    }
};

// How often the calling thread asks whether to go on while a piece is being written.
constexpr std::chrono::milliseconds keep_going_interval{20};

// Pieces written ahead of the one to be renamed next, per thread: enough that a thread rarely waits for
// a slow piece before it, few enough that a stop leaves little written for nothing.
constexpr std::uint64_t pieces_in_flight_per_thread = 2;

} // namespace

Result<ExportReport, ExportError> export_csv_from_acq(const Acquisition &acquisition,
                                                      std::span<const std::uint64_t> indices,
                                                      const std::filesystem::path &out_dir,
                                                      const Corrections &corrections, std::uint64_t chunk_size,
                                                      const ExportHooks &hooks) {
    if (chunk_size == 0) return fail(ExportError(ExportError::Kind::InvalidOptions));
    // Metadata is read before the indices are looked at, so unreadable metadata fails even an
    // empty request.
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
    const std::string export_tag = next_export_tag();
    const auto piece_path = [&](std::uint64_t piece) { return partial_path(final_path(piece), export_tag); };

    // Pieces not renamed never take their names: their partial files go however the export ends, once
    // the scheduler (declared after, so stopped first) has let every piece end.
    std::uint64_t renamed = 0;
    struct PartialFiles {
        const decltype(piece_path) &path_of;
        const std::uint64_t &renamed, pieces;
        ~PartialFiles() {
            for (std::uint64_t piece = renamed; piece < pieces; ++piece) {
                std::error_code ignored;
                std::filesystem::remove(path_of(piece), ignored);
            }
        }
    } partial_files{piece_path, renamed, pieces};

    const PieceJob job{walk, *board, corrections};
    const std::uint64_t threads = slice_count(pieces, 1);
    std::vector<std::vector<DecodedEvent>> events(threads);
    PieceScheduler<PieceOutcome> scheduler(
        pieces, threads, pieces_in_flight_per_thread * threads,
        [&](std::uint64_t piece, std::uint64_t thread, std::stop_token stop) {
            return job.run(piece_indices(piece), piece_path(piece), events[thread], stop);
        });
    std::optional<ExportError> failure;
    while (!scheduler.finished() && !failure) {
        auto outcome = scheduler.take(keep_going_interval);
        if (!outcome) {
            if (hooks.keep_going && !hooks.keep_going()) failure = ExportError(Kind::Stopped);
            continue;
        }
        if (outcome->error) {
            failure = std::move(outcome->error);
            break;
        }
        std::error_code renaming;
        std::filesystem::rename(piece_path(renamed), final_path(renamed), renaming);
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
    scheduler.stop();
    if (failure) return fail(std::move(*failure));
    return report;
}

} // namespace velk
