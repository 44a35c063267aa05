/*
 * Cuts a long selection into runs of `step_` events and decodes them through the same function
 * that serves a single batch. The scheduler calls back with a batch number, `batch_selection`
 * turns it into a smaller selection, and `decode_selection` counts, locates and decodes that.
 * Failures travel as values inside the batch result, so `next` hands one out like a batch and then
 * ends the stream.
 */
#include "bulk/batch_stream.hpp"

#include "common/parallel.hpp"

#include <algorithm>

namespace velk {
namespace {

std::uint64_t selection_size(const EventSelection &selection) {
    if (const auto *progression = std::get_if<EventProgression>(&selection)) return progression->count;
    if (const auto *list = std::get_if<std::vector<std::uint64_t>>(&selection)) return list->size();
    return 0;
}

} // namespace

Result<DecodedBatch, SelectionFailure> decode_selection(OpenChunks &chunks, EventSelection selection,
                                                        const BatchDecoding &decoding, PageRelease pages) {
    auto length = chunks.len();
    if (!length) return fail(length.error());
    auto indices = indices_within(std::move(selection), *length);
    if (!indices) return fail(PastEnd{indices.error()});
    auto located = chunks.locate(*indices);
    if (!located) return fail(located.error());
    // Checked after locating, so a bad index or missing event is reported ahead of a missing
    // decoding.
    if (!decoding.board) return fail(NotDecodable{});
    auto batch = decode_batch(*located, *indices, *decoding.board, decoding.corrections, decoding.layout);
    // Done before the decode's result is looked at, so a failed decode gives up its pages too.
    if (pages == PageRelease::LetGo) located->let_go_of_pages();
    if (pages == PageRelease::WithinPassBound) MappedFile::note_pass_read(located->total_bytes);
    if (!batch) return fail(batch.error());
    return std::move(batch).value();
}

// One batch decoding while the caller has the one before: the decode uses every core, so more batches
// at once would only hold more memory.
BatchStream::BatchStream(std::shared_ptr<OpenChunks> chunks, EventSelection selection, std::uint64_t step,
                         std::optional<BoardParams> board, std::optional<Corrections> corrections, BatchLayout layout)
    : chunks_(std::move(chunks)), selection_(std::move(selection)), step_(std::max<std::uint64_t>(step, 1)),
      board_(std::move(board)), corrections_(std::move(corrections)),
      decoding_{board_ ? &*board_ : nullptr, corrections_ ? &*corrections_ : nullptr, layout},
      scheduler_(piece_count(selection_size(selection_), step_), 1, 1,
                 [this](std::uint64_t batch, std::uint64_t, std::stop_token) {
                     // Uses `this`, and `decoding_` points into `board_` and `corrections_`, so
                     // the stream must stay at its address.
                     return decode_selection(*chunks_, batch_selection(batch), decoding_, PageRelease::LetGo);
                 }) {}

std::optional<BatchStream::Batch> BatchStream::next() {
    auto batch = scheduler_.take();
    if (batch && !*batch) scheduler_.stop();
    return batch;
}

// `batch` must start inside the selection, or the subtraction wraps. With 10 events and a step of
// 4, batch 2 starts at 8 and holds 2.
EventSelection BatchStream::batch_selection(std::uint64_t batch) const {
    const std::uint64_t first = batch * step_;
    const std::uint64_t count = std::min(step_, selection_size(selection_) - first);
    if (const auto *progression = std::get_if<EventProgression>(&selection_)) {
        // Signed, so a negative step counts down: from 9 by -2, the batch at `first` 3 starts at
        // 3.
        const auto start = static_cast<std::int64_t>(progression->start) +
                           static_cast<std::int64_t>(first) * progression->step;
        return EventProgression{static_cast<std::uint64_t>(start), progression->step, count};
    }
    const auto &list = std::get<std::vector<std::uint64_t>>(selection_);
    return std::vector<std::uint64_t>(list.begin() + first, list.begin() + first + count);
}

} // namespace velk
