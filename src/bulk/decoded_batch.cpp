#include "bulk/decoded_batch.hpp"

#include "bulk/staged_slots.hpp"
#include "common/parallel.hpp"
#include "common/streaming_copy.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>

namespace velk {
namespace {

// Below this many events a request is not worth another thread: a kept thread takes up its share within
// a few microseconds, a tenth of the time 256 events take (with 2,048, batches of 10,000 events, as
// `iterate` reads them, went to 4 of 15 cores and ran at half the rate of one call).
constexpr std::uint64_t events_per_thread = 256;
// Events handed to a thread at once, at most: small enough that a thread held up by other work on the
// machine leaves little for the others to wait for. Pieces are made a little smaller where that gives
// every thread a home share of as many pieces as the others.
constexpr std::uint64_t most_events_per_piece = 1024;
// Raw bytes read at once by one thread: small enough to stay in the core's own cache while decoded.
constexpr std::uint64_t read_block_bytes = 256 << 10;
// Arrays of this many bytes or more outgrow the caches: decoded on several threads, which memory traffic
// then bounds, the events go to them past the caches. One thread is bound by its own work, to which the
// staging would add. Below it the arrays are written where they are, and stay in the caches, where the
// caller reads them next (and the threads, each on its own core with its own share, find them for the
// next batch): at 16 MiB, batches of 10,000 and 20,000 events (31 and 62 MB) decoded a third slower.
constexpr std::uint64_t staging_bytes = std::uint64_t(64) << 20;

struct Shape {
    std::uint64_t samples = 0, times = 0, windows = 0;
    friend bool operator==(const Shape &, const Shape &) = default;
};

// The common lengths of the event's lists, when all channels share them.
std::optional<Shape> uniform_shape(const DecodedEvent &event, std::uint64_t channels) {
    const auto &w = event.waves;
    if (w.data.size() != channels || w.time.size() != channels || w.window_labels.size() != channels) return std::nullopt;
    if (channels == 0) return Shape{};
    const Shape shape{w.data[0].size(), w.time[0].size(), w.window_labels[0].size()};
    for (std::uint64_t c = 0; c < channels; ++c) {
        if (Shape{w.data[c].size(), w.time[c].size(), w.window_labels[c].size()} != shape) return std::nullopt;
        if (event.window_timing && (c >= event.window_timing->size() || (*event.window_timing)[c].size() != shape.windows)) {
            return std::nullopt;
        }
    }
    return shape;
}

BatchError failure(BatchErrorKind kind, std::uint64_t index, AcquisitionError read = {},
                   ParsingError decode = ParsingError::Unknown) {
    BatchError error;
    error.kind = kind;
    error.index = index;
    error.read = std::move(read);
    error.decode = decode;
    return error;
}

// What one thread reuses from event to event: the raw bytes read at once (growing it leaves the new
// bytes uninitialised, as the read overwrites them), the decoded event, whose lists keep their memory,
// and the slots an event is decoded into before it goes to a batch larger than the caches.
struct Scratch {
    LargeBuffer<std::uint8_t> buffer;
    DecodedEvent decoded;
    StagedSlots staged;
};

struct Request {
    const EventPlaces &located;
    std::span<const std::uint64_t> indices;
    const BoardParams &board;
    const Corrections *corrections;

    // Reads, decodes and corrects the events at positions [begin, end) in order and hands each to
    // `use(position, event)`; stops at the first failure, or when `use` returns false. The events that
    // `taken_in_place(position, end)` takes where they lie (it says how many from `position` on), or
    // that `taken(position, raw)` takes once read, are not decoded here; both are given the thread's
    // scratch.
    template <class Use, class Taken, class TakenInPlace>
    std::optional<BatchError> each_event(std::size_t begin, std::size_t end, Scratch &scratch, Use &&use, Taken &&taken,
                                         TakenInPlace &&taken_in_place) const {
        auto &buffer = scratch.buffer;
        auto &decoded = scratch.decoded;
        for (std::size_t p = begin; p < end;) {
            if (const std::size_t in_place = taken_in_place(p, end, scratch); in_place > 0) {
                p += in_place;
                continue;
            }
            std::size_t q = p;
            std::uint64_t bytes = 0;
            while (q < end && (q == p || bytes + located.places[q].extent.length <= read_block_bytes)) {
                bytes += located.places[q++].extent.length;
            }
            buffer.resize(bytes);
            if (auto read = located.read(indices, p, q, buffer); !read) {
                return failure(BatchErrorKind::ReadFailed, read.error().index, read.error().error);
            }
            std::size_t at = 0;
            for (; p < q; ++p) {
                const std::size_t length = located.places[p].extent.length;
                const auto raw = std::span<const std::uint8_t>(buffer).subspan(at, length);
                at += length;
                if (taken(p, raw, scratch)) continue;
                auto parsed = decode_event_into(raw, board, decoded);
                if (!parsed) return failure(BatchErrorKind::DecodeFailed, indices[p], {}, parsed.error());
                if (corrections && !corrections->apply(decoded.waves)) {
                    return failure(BatchErrorKind::CorrectionFailed, indices[p]);
                }
                if (!use(p, decoded)) return std::nullopt;
            }
        }
        return std::nullopt;
    }
    template <class Use>
    std::optional<BatchError> each_event(std::size_t begin, std::size_t end, Scratch &scratch, Use &&use) const {
        return each_event(begin, end, scratch, use, [](std::size_t, RawEvent, Scratch &) { return false; },
                          [](std::size_t, std::size_t, Scratch &) { return std::size_t(0); });
    }
};

std::size_t checked_product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_mul_overflow(product, c, &product)) throw std::bad_alloc();
    return static_cast<std::size_t>(product);
}

// Arrays written once, past the caches.
template <class T> void put(T *out, const std::vector<T> &values) { streaming_copy(out, std::span(values)); }

// The bytes of a batch's arrays.
std::uint64_t batch_bytes(const DecodedBatch &batch) {
    return batch.data.size() * sizeof(float) + (batch.time.size() + batch.window_labels.size()) * sizeof(std::uint16_t) +
           batch.window_timing.size() * sizeof(std::uint32_t);
}

BatchError shape_differs(std::uint64_t index, std::uint64_t shape_of) {
    BatchError error = failure(BatchErrorKind::ShapeDiffers, index);
    error.shape_of = shape_of;
    return error;
}

// The first failure in request order: pieces are in request order and each stops at its first.
std::optional<BatchError> first_failure(const std::vector<std::optional<BatchError>> &failures) {
    for (const auto &failure : failures) {
        if (failure) return failure;
    }
    return std::nullopt;
}

// Every event into its block of (events, channels, n) arrays; `ShapeDiffers` at the first event, in
// request order, whose lists do not have `shape`.
Result<void, BatchError> decode_uniform(const Request &request, const Shape &shape, DecodedBatch &batch) {
    const std::uint64_t events = batch.events, channels = batch.channels;
    const bool window_timing = request.board.model->timing == EventTiming::PerWindow;
    const bool event_timing = request.board.model->timing == EventTiming::PerEvent;
    batch.samples_per_channel = shape.samples;
    batch.times_per_channel = shape.times;
    batch.windows_per_channel = shape.windows;
    batch.data.resize(checked_product(events, channels, shape.samples));
    batch.time.resize(checked_product(events, channels, shape.times));
    batch.window_labels.resize(checked_product(events, channels, shape.windows));
    if (window_timing) batch.window_timing.resize(batch.window_labels.size());
    if (event_timing) batch.event_timing.resize(events);

    // Pieces past the earliest mismatch found so far stop early; every piece before it runs to its own
    // first mismatch or failure, so the earliest of all is the one reported.
    std::atomic<std::uint64_t> first_mismatch = UINT64_MAX;
    std::vector<Scratch> scratch(slice_count(events, events_per_thread));
    const std::uint64_t events_per_piece = even_piece_size(events, most_events_per_piece, scratch.size());
    std::vector<std::optional<BatchError>> failures(piece_count(events, events_per_piece));
    const auto stack_event = [&](std::size_t p, const DecodedEvent &event) {
        if (p > first_mismatch.load(std::memory_order_relaxed)) return false;
        if (uniform_shape(event, channels) != shape) {
            for (auto seen = first_mismatch.load(); p < seen && !first_mismatch.compare_exchange_weak(seen, p);) {
            }
            return false;
        }
        for (std::uint64_t c = 0; c < channels; ++c) {
            const std::size_t list = p * channels + c;
            put(batch.data.data() + list * shape.samples, event.waves.data[c]);
            put(batch.time.data() + list * shape.times, event.waves.time[c]);
            put(batch.window_labels.data() + list * shape.windows, event.waves.window_labels[c]);
            if (window_timing) put(batch.window_timing.data() + list * shape.windows, (*event.window_timing)[c]);
        }
        if (event_timing) batch.event_timing[p] = event.event_timing.value_or(0);
        return true;
    };
    // Without corrections, events of the model's common form go straight into their slots.
    const auto slot_decoder = request.corrections ? nullptr : request.board.model->decode_slots;
    const SlotShape slot_shape{channels, shape.samples, shape.times, shape.windows};
    const bool staging = scratch.size() > 1 && batch_bytes(batch) >= staging_bytes;
    const auto into_slots = [&](std::size_t p, RawEvent raw, Scratch &mine) {
        if (!slot_decoder) return false;
        const std::size_t first_list = p * channels;
        const EventSlots slots{batch.data.data() + first_list * shape.samples, batch.time.data() + first_list * shape.times,
                               batch.window_labels.data() + first_list * shape.windows,
                               window_timing ? batch.window_timing.data() + first_list * shape.windows : nullptr,
                               event_timing ? batch.event_timing.data() + p : nullptr};
        if (!staging) return slot_decoder(raw, request.board.decoder, slot_shape, slots);
        if (!slot_decoder(raw, request.board.decoder, slot_shape, mine.staged.slots())) return false;
        mine.staged.copy_to(slots);
        return true;
    };
    // Straight from the data file's map where it holds the events, without copying their bytes first:
    // the events that follow each other in one data file in one visit, up to the first declined.
    struct SlotRun {
        const decltype(into_slots) *into;
        const LargeBuffer<EventPlace> *places;
        std::size_t first, last;
        Scratch *scratch;
        std::size_t taken;
    };
    const auto in_place = [&](std::size_t p, std::size_t end, Scratch &mine) -> std::size_t {
        if (!slot_decoder) return 0;
        const auto &places = request.located.places;
        const EventExtent first = places[p].extent;
        std::uint64_t run_end = first.offset + first.length;
        std::size_t q = p + 1;
        for (; q < end && places[q].chunk == places[p].chunk && places[q].extent.offset == run_end &&
               run_end + places[q].extent.length - first.offset <= UINT32_MAX;
             ++q) {
            run_end += places[q].extent.length;
        }
        SlotRun run{&into_slots, &places, p, q, &mine, 0};
        const auto decode = [](const std::uint8_t *bytes, std::size_t, void *context) {
            auto *r = static_cast<SlotRun *>(context);
            for (std::size_t at = 0; r->first + r->taken < r->last; ++r->taken) {
                const std::size_t position = r->first + r->taken, length = (*r->places)[position].extent.length;
                if (!(*r->into)(position, RawEvent(bytes + at, length), *r->scratch)) return;
                at += length;
                std::atomic_signal_fence(std::memory_order_release); // the count is in memory should the visit be cut
            }
        };
        auto extent = first;
        extent.length = run_end - first.offset;
        // A visit that met the file cut stopped within the event it was at; those before it are whole.
        const auto visited = places[p].chunk->files->visit_mapped(extent, decode, &run);
        return visited == ReadChunkFile::MappedRun::NotMapped ? 0 : run.taken;
    };
    for (auto &thread_scratch : scratch) thread_scratch.staged.shape(slot_shape, window_timing, event_timing);
    const auto decode_piece = [&](auto begin, auto end, auto piece, auto thread) {
        failures[piece] = request.each_event(begin, end, scratch[thread], stack_event, into_slots, in_place);
        streaming_copies_done();
    };
    for_each_piece(events, events_per_piece, scratch.size(), decode_piece);
    // Within one piece only the earlier of a failure and a mismatch happens: the piece stops at it.
    const std::uint64_t mismatch = first_mismatch.load();
    for (std::uint64_t piece = 0; piece < failures.size(); ++piece) {
        if (mismatch != UINT64_MAX && mismatch / events_per_piece <= piece) {
            return fail(shape_differs(request.indices[mismatch], request.indices[0]));
        }
        if (failures[piece]) return fail(*failures[piece]);
    }
    return {};
}

// One piece's events of a ragged batch, and the length of each of their lists.
struct RaggedPart {
    std::vector<float> data;
    std::vector<std::uint16_t> time, window_labels;
    std::vector<std::uint32_t> window_timing, event_timing;
    std::vector<std::uint64_t> data_lengths, time_lengths, window_lengths;
};

template <class T> const std::vector<T> &list_or_empty(const std::vector<std::vector<T>> &lists, std::uint64_t c) {
    static const std::vector<T> none;
    return c < lists.size() ? lists[c] : none;
}

template <class T> void append(std::vector<T> &to, const std::vector<T> &values) {
    to.insert(to.end(), values.begin(), values.end());
}

// Where each part's values start in the batch's arrays, and where its lists start among all lists.
struct PartStart {
    std::uint64_t data = 0, time = 0, window_labels = 0, window_timing = 0, event_timing = 0, lists = 0;
};

PartStart after(PartStart start, const RaggedPart &part) {
    start.data += part.data.size();
    start.time += part.time.size();
    start.window_labels += part.window_labels.size();
    start.window_timing += part.window_timing.size();
    start.event_timing += part.event_timing.size();
    start.lists += part.data_lengths.size();
    return start;
}

// A part's values copied into their place, its offsets made from its lengths, and its memory let go of.
void put_part(RaggedPart &part, const PartStart &at, DecodedBatch &batch) {
    const auto into = [](auto &to, std::uint64_t from, auto &values) {
        std::copy(values.begin(), values.end(), to.begin() + static_cast<std::ptrdiff_t>(from));
        std::remove_reference_t<decltype(values)>().swap(values);
    };
    const auto offsets = [&](std::vector<std::uint64_t> &to, std::uint64_t first, std::vector<std::uint64_t> &lengths) {
        for (std::size_t k = 0; k < lengths.size(); ++k) to[at.lists + k + 1] = first += lengths[k];
        std::vector<std::uint64_t>().swap(lengths);
    };
    offsets(batch.data_offsets, at.data, part.data_lengths);
    offsets(batch.time_offsets, at.time, part.time_lengths);
    offsets(batch.window_offsets, at.window_labels, part.window_lengths);
    into(batch.data, at.data, part.data);
    into(batch.time, at.time, part.time);
    into(batch.window_labels, at.window_labels, part.window_labels);
    into(batch.window_timing, at.window_timing, part.window_timing);
    into(batch.event_timing, at.event_timing, part.event_timing);
}

Result<void, BatchError> decode_ragged(const Request &request, DecodedBatch &batch) {
    const std::uint64_t channels = batch.channels;
    batch.uniform = false;
    std::vector<Scratch> scratch(slice_count(batch.events, events_per_thread));
    const std::uint64_t events_per_piece = even_piece_size(batch.events, most_events_per_piece, scratch.size());
    std::vector<RaggedPart> parts(piece_count(batch.events, events_per_piece));
    std::vector<std::optional<BatchError>> failures(parts.size());
    const auto decode_piece = [&](auto begin, auto end, auto piece, auto thread) {
        RaggedPart &part = parts[piece];
        const auto keep_event = [&](std::size_t, const DecodedEvent &event) {
            const auto &w = event.waves;
            if (part.data_lengths.empty()) {
                // The piece's events mostly have the first one's lengths: its lists grow once.
                std::uint64_t data = 0, time = 0, labels = 0;
                for (std::uint64_t c = 0; c < channels; ++c) {
                    data += list_or_empty(w.data, c).size();
                    time += list_or_empty(w.time, c).size();
                    labels += list_or_empty(w.window_labels, c).size();
                }
                const std::uint64_t events = end - begin;
                part.data.reserve(events * data);
                part.time.reserve(events * time);
                part.window_labels.reserve(events * labels);
                if (request.board.model->timing == EventTiming::PerWindow) part.window_timing.reserve(events * labels);
                for (auto *lengths : {&part.data_lengths, &part.time_lengths, &part.window_lengths}) {
                    lengths->reserve(events * channels);
                }
            }
            for (std::uint64_t c = 0; c < channels; ++c) {
                const auto &data = list_or_empty(w.data, c);
                const auto &time = list_or_empty(w.time, c);
                const auto &labels = list_or_empty(w.window_labels, c);
                append(part.data, data);
                append(part.time, time);
                append(part.window_labels, labels);
                part.data_lengths.push_back(data.size());
                part.time_lengths.push_back(time.size());
                part.window_lengths.push_back(labels.size());
                if (request.board.model->timing == EventTiming::PerWindow) {
                    // One value per window, so that the window offsets serve both lists.
                    static const std::vector<std::vector<std::uint32_t>> untimed;
                    const auto &timing = list_or_empty(event.window_timing ? *event.window_timing : untimed, c);
                    for (std::size_t k = 0; k < labels.size(); ++k) {
                        part.window_timing.push_back(k < timing.size() ? timing[k] : 0);
                    }
                }
            }
            if (request.board.model->timing == EventTiming::PerEvent) {
                part.event_timing.push_back(event.event_timing.value_or(0));
            }
            return true;
        };
        failures[piece] = request.each_event(begin, end, scratch[thread], keep_event);
    };
    for_each_piece(batch.events, events_per_piece, scratch.size(), decode_piece);
    if (auto failure = first_failure(failures)) return fail(*failure);
    // Sizes first: each array is made once at its length, and the parts are copied into place (on the
    // threads), each let go of once copied, so that the batch and its parts are not held twice over.
    std::vector<PartStart> starts(parts.size() + 1);
    for (std::size_t k = 0; k < parts.size(); ++k) starts[k + 1] = after(starts[k], parts[k]);
    const PartStart &total = starts.back();
    batch.data.resize(total.data);
    batch.time.resize(total.time);
    batch.window_labels.resize(total.window_labels);
    batch.window_timing.resize(total.window_timing);
    batch.event_timing.resize(total.event_timing);
    for (auto *offsets : {&batch.data_offsets, &batch.time_offsets, &batch.window_offsets}) {
        offsets->assign(total.lists + 1, 0);
    }
    for_each_piece(parts.size(), 1, scratch.size(),
                   [&](auto part, auto, auto, auto) { put_part(parts[part], starts[part], batch); });
    return {};
}

} // namespace

Result<DecodedBatch, BatchError> decode_batch(const EventPlaces &located, std::span<const std::uint64_t> indices,
                                              const BoardParams &board, const Corrections *corrections,
                                              BatchLayout layout) {
    const Request request{located, indices, board, corrections};
    DecodedBatch batch;
    batch.events = located.places.size();
    batch.channels = board.geometry.channels;
    batch.timing = board.model->timing;
    if (layout == BatchLayout::Flat) {
        if (auto ragged = decode_ragged(request, batch); !ragged) return fail(ragged.error());
        return batch;
    }
    // The first event's lists give the shape the others are expected to share.
    Shape shape;
    if (batch.events > 0) {
        Scratch scratch;
        std::optional<Shape> first;
        auto failure = request.each_event(0, 1, scratch, [&](std::size_t, const DecodedEvent &event) {
            first = uniform_shape(event, batch.channels);
            return true;
        });
        if (failure) return fail(*failure);
        if (!first) return fail(shape_differs(indices[0], indices[0]));
        shape = *first;
    }
    if (auto stacked = decode_uniform(request, shape, batch); !stacked) return fail(stacked.error());
    return batch;
}

} // namespace velk
