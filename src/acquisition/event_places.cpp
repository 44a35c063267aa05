#include "acquisition/event_places.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <optional>

namespace velk {

using Kind = AcquisitionError::Kind;

Result<EventPlaces, EventReadError> EventPlaces::locate(std::shared_ptr<const ChunkWalk> walk,
                                                        std::span<const std::uint64_t> indices) {
    EventPlaces located{std::move(walk), {}, 0};
    // Both arrays take blocks kept from the last request and are written once each: a fresh megabyte
    // for every request of tens of thousands of events cost its page faults on this one thread.
    located.places.resize(indices.size());
    LargeBuffer<EventExtent> extents;
    // Indices that follow each other within one chunk are found once and their extents come from one
    // read of the index file: a request for a range costs a few steps per chunk, not per event. An
    // extent past the end of its data file is a bad index, found before anything is allocated for it.
    const ChunkWalk::Chunk *sized = nullptr;
    std::uint64_t data_size = 0;
    const auto out_of_bounds = [&](std::size_t p) {
        return fail(EventReadError{indices[p], acq_error(Kind::IndexOutOfBounds)});
    };
    for (std::size_t p = 0; p < indices.size();) {
        auto found = located.walk->find(indices[p]);
        if (!found) return fail(EventReadError{indices[p], found.error()});
        const auto [chunk, within] = *found;
        // Events of the chunk known when it was walked; past them (the last chunk grows), the one found.
        const std::uint64_t known = within < chunk->count ? chunk->count - within : 1;
        std::size_t run = 1;
        while (p + run < indices.size() && run < known && indices[p + run] == indices[p] + run) ++run;
        extents.resize(run);
        if (!chunk->files->read_entries(within, extents)) {
            // The index was cut since the walk: the events it still holds are checked as any others, and
            // the first it lost is the next to fail.
            const auto held = chunk->files->event_count();
            if (!held || *held <= within || *held - within >= run) return out_of_bounds(p);
            run = static_cast<std::size_t>(*held - within);
            extents.resize(run);
            if (!chunk->files->read_entries(within, extents)) return out_of_bounds(p);
        }
        // The data file's size, looked at again before an extent past it is refused: the file may have
        // grown since it was last looked at, for an earlier run of the same chunk.
        const auto size_now = [&] {
            auto size = chunk->files->data_size();
            sized = size ? chunk : nullptr;
            data_size = size.value_or(0);
            return size.has_value();
        };
        if (chunk != sized && !size_now()) return out_of_bounds(p);
        for (std::size_t k = 0; k < run; ++k) {
            const std::uint64_t end = extents[k].offset + extents[k].length;
            if (end > data_size && (!size_now() || end > data_size)) return out_of_bounds(p + k);
            located.places[p + k] = {chunk, extents[k]};
            located.total_bytes += extents[k].length;
        }
        p += run;
    }
    return located;
}

Result<void, EventReadError> EventPlaces::read(std::span<const std::uint64_t> indices, std::size_t first,
                                               std::size_t last, std::span<std::uint8_t> out) const {
    std::size_t at = 0;
    for (std::size_t p = first; p < last;) {
        // Events that follow each other in one data file come in one read.
        const auto &start = places[p];
        std::uint64_t length = start.extent.length;
        std::size_t run = 1;
        while (p + run < last && places[p + run].chunk == start.chunk &&
               places[p + run].extent.offset == start.extent.offset + length) {
            length += places[p + run].extent.length;
            ++run;
        }
        // The bound is tested first because `subspan` is undefined past the end of `out`. An error
        // names the first event of the run.
        if (at + length > out.size() || !start.chunk->files->read_data(out.subspan(at, length), start.extent.offset)) {
            return fail(EventReadError{indices[p], acq_error(Kind::IndexOutOfBounds)});
        }
        at += length;
        p += run;
    }
    return {};
}

// `offsets` needs one entry more than there are places: the last slice reads
// `offsets[places.size()]` as its end.
Result<void, EventReadError> EventPlaces::read_all(std::span<const std::uint64_t> indices, std::span<std::uint8_t> out,
                                                   std::span<const std::uint64_t> offsets) const {
    constexpr std::uint64_t bytes_per_thread = 64 << 20;
    // Events per slice for about 64 MiB at the average event size: 1000 events totalling 640 MiB
    // give 100. The inner maximum avoids dividing by zero when all events are empty, the outer one
    // a slice of no events.
    const std::uint64_t per_thread = std::max<std::uint64_t>(1, places.size() * bytes_per_thread / std::max<std::uint64_t>(total_bytes, 1));
    std::vector<std::optional<EventReadError>> failures(slice_count(places.size(), per_thread));
    for_each_slice(places.size(), per_thread, [&](std::uint64_t begin, std::uint64_t end, std::uint64_t slice) {
        auto read_slice = read(indices, begin, end, out.subspan(offsets[begin], offsets[end] - offsets[begin]));
        // Each slice writes only its own slot, so no lock is needed, and the scan below reports
        // the failure earliest in request order.
        if (!read_slice) failures[slice] = read_slice.error();
    });
    for (const auto &failure : failures) {
        if (failure) return fail(*failure);
    }
    return {};
}

void EventPlaces::let_go_of_pages() const {
    for (std::size_t p = 0; p < places.size();) {
        // One span per run of events in one chunk, from the lowest byte of the run to its highest.
        const auto *chunk = places[p].chunk;
        std::uint64_t first = places[p].extent.offset, end = first + places[p].extent.length;
        for (++p; p < places.size() && places[p].chunk == chunk; ++p) {
            first = std::min(first, places[p].extent.offset);
            end = std::max(end, places[p].extent.offset + places[p].extent.length);
        }
        chunk->files->let_go_of_data(first, end - first);
    }
}

} // namespace velk
