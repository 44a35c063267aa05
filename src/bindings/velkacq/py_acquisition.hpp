#pragma once
// The Python `Acquisition`: the handle, the metadata object the YAML loader made at construction, and
// the parameters that configure decoding for this object.
#include "acquisition/acquisition.hpp"
#include "acquisition/open_chunks.hpp"
#include "bulk/batch_stream.hpp"
#include "bulk/decoded_batch.hpp"
#include "bulk/event_selection.hpp"
#include "export/export_pedestals.hpp"
#include "parsing/board_model.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>

namespace velk::py {

struct PyAcquisition {
    Acquisition handle;
    nanobind::object metadata;
    Params params;
    // The decoding `params` configure, or why there is none (a model no decoder knows).
    Result<BoardParams, ParsingError> board;
    // Shared by the copies an iteration makes: they read the same directory.
    std::shared_ptr<OpenChunks> chunks;

    static PyAcquisition open(const std::filesystem::path &path);

    nanobind::object params_item() const;
    nanobind::object misc_data(MiscDataKind kind) const;
    nanobind::str name() const;
    std::uint64_t len() const;
    // Bytes of the acquisition's files on disk.
    std::uint64_t total_size() const;
    nanobind::dict raw_event(std::uint64_t index) const;
    nanobind::dict parsed_event(std::uint64_t index) const;
    nanobind::dict parsed_event_arrays(std::uint64_t index) const;
    // The selected indices, checked against the length counted now (IndexError naming the first past it).
    std::vector<std::uint64_t> selected(EventSelection selection) const;
    // Many events at once: (bytes as a uint8 array, offsets of each event and of the end).
    nanobind::tuple raw_events(EventSelection selection) const;
    nanobind::dict parsed_events_arrays(EventSelection selection, bool pedestals_correction, BatchLayout layout,
                                        PageRelease pages = PageRelease::Keep) const;
    // What bulk decodes correct with: nothing without pedestal correction (or without a board); the table
    // or why there is none with it.
    Result<std::optional<Corrections>, PedestalsLoadError> bulk_corrections(bool pedestals_correction) const;
    // The exception a bulk decode raises for `failure`; `corrections` tells why there was no decoding
    // when the board had one.
    [[noreturn]] void raise_selection_failure(const SelectionFailure &failure,
                                              const Result<std::optional<Corrections>, PedestalsLoadError> &corrections) const;
    // Model, geometry, events, chunks and size on disk; nothing is decoded.
    std::string repr() const;
    // acq[key]: an int or a slice.
    nanobind::object get_item(nanobind::handle key) const;
};

struct IterEvents {
    nanobind::object acquisition; // a PyAcquisition, kept alive by the iterator
    std::uint64_t next_index = 0;

    // The next decoded event, or nothing once an event cannot be fetched or decoded; the index then
    // stays, so an acquisition that grows later yields its new events.
    std::optional<nanobind::dict> next();
};

// Batches of at most `step` events in index order, from `next_index` up to `stop` or the length
// counted at the start of each batch: events appended meanwhile are read by a later batch. The chunk pages
// of the batches count towards the bound of a pass, which holds a bounded part of the acquisition.
struct IterBatches {
    nanobind::object acquisition; // a PyAcquisition
    std::uint64_t next_index = 0;
    std::uint64_t step = 1;
    std::optional<std::uint64_t> stop = std::nullopt;
    bool pedestals_correction = false;
    BatchLayout layout = BatchLayout::Stacked;

    // (first index, arrays), or nothing once the end is reached.
    std::optional<nanobind::tuple> next();
};

nanobind::list list_acquisitions(const std::filesystem::path &root);
// `progress`: None or False (silent), True (a progress line on standard error) or a callable given
// (events done, events requested) after each file; an exception it raises stops the export and propagates.
void export_csv(const PyAcquisition &acq, const std::vector<std::uint64_t> &indices,
                const std::filesystem::path &out_dir, bool pedestals_correction, nanobind::handle progress);

} // namespace velk::py
