#pragma once
// Many events of one acquisition decoded at once into flat arrays, spread over the cores, in the layout
// the caller chose: (events, channels, n) blocks, which every event must fit, or the lists one after the
// other with their offsets beside them, whatever the data.
#include "acquisition/event_places.hpp"
#include "calibration/pedestals.hpp"
#include "common/large_buffer.hpp"
#include "parsing/board_model.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velk {

enum class BatchLayout { Stacked, Flat };

enum class BatchErrorKind { ReadFailed, DecodeFailed, CorrectionFailed, ShapeDiffers };

constexpr std::string_view display(BatchErrorKind kind) {
    switch (kind) {
    case BatchErrorKind::ReadFailed: return "the event could not be read";
    case BatchErrorKind::DecodeFailed: return "the event could not be decoded";
    case BatchErrorKind::CorrectionFailed: return "the pedestal table does not cover the event";
    case BatchErrorKind::ShapeDiffers: return "the event's lists do not have the first event's lengths";
    }
    return "unknown";
}

// The first event of the request, in request order, that failed, and why.
struct BatchError {
    BatchErrorKind kind = BatchErrorKind::ReadFailed;
    std::uint64_t index = 0;
    AcquisitionError read{};                     // ReadFailed only
    ParsingError decode = ParsingError::Unknown; // DecodeFailed only
    // ShapeDiffers only: the request's first event, whose shape the others must have (`index` itself
    // when that event's own channels differ in length).
    std::uint64_t shape_of = 0;
};

// The decoded events. Per list kind, `*_per_channel` is the common length when `uniform`; otherwise
// list (event e, channel c) is values[offsets[e × channels + c] .. offsets[e × channels + c + 1]).
struct DecodedBatch {
    std::uint64_t events = 0, channels = 0;
    bool uniform = true;
    EventTiming timing = EventTiming::None; // which of the two timing lists is filled
    std::uint64_t samples_per_channel = 0, times_per_channel = 0, windows_per_channel = 0;
    LargeBuffer<float> data;
    LargeBuffer<std::uint16_t> time;
    LargeBuffer<std::uint16_t> window_labels;
    LargeBuffer<std::uint32_t> window_timing; // laid out as `window_labels`, for models that time windows
    LargeBuffer<std::uint32_t> event_timing;  // one per event, for models that time events
    std::vector<std::uint64_t> data_offsets, time_offsets, window_offsets; // when not uniform
};

// Reads and decodes the located events (`indices` name them in errors), applying `corrections` when
// given. Blocks the calling thread and as many more as the request is worth. `Stacked` fails with
// `ShapeDiffers` at the first event, in request order, whose lists differ from the first event's.
Result<DecodedBatch, BatchError> decode_batch(const EventPlaces &located, std::span<const std::uint64_t> indices,
                                              const BoardParams &board, const Corrections *corrections,
                                              BatchLayout layout = BatchLayout::Stacked);

} // namespace velk
