#pragma once
// Where many requested events lie in one walk's chunks, each checked against its chunk's files before
// any is read, and the reads of their bytes: events that follow each other in one data file come in
// one read, large requests spread over the cores.
#include "acquisition/acquisition_error.hpp"
#include "acquisition/chunk_walk.hpp"
#include "common/large_buffer.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velk {

// The failure of one event among many: its index and the error a single read of it gives.
struct EventReadError {
    std::uint64_t index = 0;
    AcquisitionError error;
};

// One event's place: its chunk and extent in that chunk's data file.
struct EventPlace {
    const ChunkWalk::Chunk *chunk;
    EventExtent extent;
};

struct EventPlaces {
    std::shared_ptr<const ChunkWalk> walk; // keeps the chunks' files open
    LargeBuffer<EventPlace> places;        // one per requested index, in request order (kept between calls)
    std::uint64_t total_bytes = 0;

    // Every index is found in `walk`, and the extents of all are read and checked against their data
    // files, before anything is allocated for their bytes.
    static Result<EventPlaces, EventReadError> locate(std::shared_ptr<const ChunkWalk> walk,
                                                      std::span<const std::uint64_t> indices);

    // Reads the events at positions [first, last) back to back into `out`, which holds exactly their
    // bytes. `indices` are the requested indices, for naming a failing event.
    Result<void, EventReadError> read(std::span<const std::uint64_t> indices, std::size_t first, std::size_t last,
                                      std::span<std::uint8_t> out) const;
    // Every event into `out` (`total_bytes` long), event p at offsets[p], spread over the cores.
    Result<void, EventReadError> read_all(std::span<const std::uint64_t> indices, std::span<std::uint8_t> out,
                                          std::span<const std::uint64_t> offsets) const;
    // Takes the mapped pages of the events' bytes out of the process's resident memory. Pages of a map
    // stay resident until it goes, which is when the acquisition is let go of: a reader that goes through
    // it once, batch by batch, would otherwise come to hold all of it.
    void let_go_of_pages() const;
};

} // namespace velk
