/*
 * Turns a selection into a stream of decoded batches, giving the stream its own copies of the
 * decoding parameters, then hands each batch to Python as a dict of arrays or raises for the one
 * that failed.
 */
#include "bindings/velkacq/decoded_batches.hpp"

#include "bindings/velkacq/event_objects.hpp"

namespace nb = nanobind;

namespace velk::py {

DecodedBatches DecodedBatches::of(nb::handle acquisition, EventSelection selection, std::uint64_t step,
                                  bool pedestals_correction, BatchLayout layout) {
    const auto &acq = nb::cast<const PyAcquisition &>(acquisition);
    if (const auto *slice = std::get_if<EventSlice>(&selection)) selection = resolve(*slice, acq.len());
    auto corrections = acq.bulk_corrections(pedestals_correction);
    std::optional<BoardParams> board;
    // A failed pedestal load does not raise here: the stream gets no board, and `corrections`
    // keeps the error for next() to report.
    if (acq.board && corrections) board = *acq.board;
    std::optional<Corrections> table;
    if (corrections && *corrections) table = **corrections;
    auto stream = std::make_unique<BatchStream>(acq.chunks, std::move(selection), step, std::move(board),
                                                std::move(table), layout);
    return DecodedBatches{nb::borrow(acquisition), std::move(corrections), std::move(stream)};
}

std::optional<nb::dict> DecodedBatches::next() {
    std::optional<BatchStream::Batch> batch;
    {
        // Arrays and exceptions need the interpreter lock, so they are made after this block.
        nb::gil_scoped_release unlocked;
        batch = stream->next();
    }
    if (!batch) return std::nullopt;
    if (!*batch) nb::cast<const PyAcquisition &>(acquisition).raise_selection_failure(batch->error(), corrections);
    return decoded_batch_arrays(std::move(*batch).value());
}

} // namespace velk::py
