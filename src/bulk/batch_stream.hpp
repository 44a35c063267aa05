#pragma once
// Selected events decoded into batches: one batch at once, or consecutive batches of a long selection
// decoded one ahead of the caller on a thread of their own (each decode itself spreads over the cores)
// while the caller writes out the one before, holding two batches whatever the selection's length.
#include "acquisition/open_chunks.hpp"
#include "bulk/decoded_batch.hpp"
#include "bulk/event_selection.hpp"
#include "calibration/pedestals.hpp"
#include "common/mapped_file.hpp"
#include "common/piece_scheduler.hpp"
#include "parsing/board_model.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace velk {

// The first selected index, in request order, that is not below the length counted.
struct PastEnd {
    std::uint64_t index = 0;
};
// The events were found, but the caller has no decoding for them.
struct NotDecodable {};
// Why selected events did not become a batch, in the order of the checks: the length could not be
// counted, an index lies past it, an event could not be located, there is no decoding, the decode failed.
using SelectionFailure = std::variant<AcquisitionError, PastEnd, EventReadError, NotDecodable, BatchError>;

struct BatchDecoding {
    const BoardParams *board = nullptr; // none: `NotDecodable`
    const Corrections *corrections = nullptr;
    BatchLayout layout = BatchLayout::Stacked;
};

// What becomes of the chunk pages a decode maps, for a reader that reads each event once: they stay
// (`Keep`), leave the resident memory once decoded (`LetGo`), or count towards the bound of a pass
// (`MappedFile::note_pass_read`), so that a pass over a few hundred MB read again and again stays mapped.
enum class PageRelease { Keep, LetGo, WithinPassBound };

// The selected events, checked against the length counted now, decoded.
Result<DecodedBatch, SelectionFailure> decode_selection(OpenChunks &chunks, EventSelection selection,
                                                        const BatchDecoding &decoding,
                                                        PageRelease pages = PageRelease::Keep);

class BatchStream {
  public:
    using Batch = Result<DecodedBatch, SelectionFailure>;

    // Batches of `step` events (the last may be shorter) of `selection`, a progression or a list; each
    // is checked against the length counted when its decode starts. `board` none: every batch fails
    // with `NotDecodable` once its events are found.
    BatchStream(std::shared_ptr<OpenChunks> chunks, EventSelection selection, std::uint64_t step,
                std::optional<BoardParams> board, std::optional<Corrections> corrections, BatchLayout layout);

    // The next batch once decoded; nothing after the last one or after a failed one.
    std::optional<Batch> next();

  private:
    EventSelection batch_selection(std::uint64_t batch) const;

    std::shared_ptr<OpenChunks> chunks_;
    EventSelection selection_;
    std::uint64_t step_;
    std::optional<BoardParams> board_;
    std::optional<Corrections> corrections_;
    BatchDecoding decoding_;
    PieceScheduler<Batch> scheduler_; // last: stopped before what its pieces use goes
};

} // namespace velk
