#pragma once
// An acquisition's chunk files held open between reads, with the number of events before each chunk,
// so that a read costs the same whatever the chunk of its event. Every use first checks the cache
// against what changes while an acquisition is recorded or managed: the directory's identity and its
// modification and change times (a chunk added, removed or replaced; the acquisition moved, deleted or
// replaced; the times set back by hand) and, when an index reaches past the events counted, the last
// chunk's index length (events appended). A directory modified too recently for its time stamp to tell
// a later change apart is walked anew on every use. Reads give what `Acquisition::get` and `len` give for the same files.
#include "acquisition/acquisition_error.hpp"
#include "acquisition/chunk_reader.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace velk {

// The failure of one event among many: its index and the error a single read of it gives.
struct EventReadError {
    std::uint64_t index = 0;
    AcquisitionError error;
};

// The chunks found by one walk of the directory.
struct ChunkWalk {
    struct Chunk {
        ReadChunkFile files;
        std::uint64_t first_event;
        std::uint64_t count; // when walked; only the last chunk grows
    };
    std::vector<Chunk> chunks;
    // What ended the walk after the last chunk: nothing (a missing chunk) or an unusable chunk.
    std::optional<AcquisitionError> after_last;

    static ChunkWalk of(const std::filesystem::path &directory);
    Result<std::uint64_t, AcquisitionError> len() const;
    // The chunk and the index within it of event `index`.
    Result<std::pair<const Chunk *, std::uint64_t>, AcquisitionError> find(std::uint64_t index) const;
    Result<Bytes, AcquisitionError> get(std::uint64_t index) const;
};

// One event's place: its chunk and extent in that chunk's data file.
struct EventPlace {
    const ChunkWalk::Chunk *chunk;
    EventExtent extent;
};

// Where requested events lie, each checked against its chunk's files; the walk keeps the files open.
struct EventPlaces {
    std::shared_ptr<const ChunkWalk> walk;
    std::vector<EventPlace> places; // one per requested index, in request order
    std::uint64_t total_bytes = 0;

    // Reads the events at positions [first, last) back to back into `out`, which holds exactly their
    // bytes. `indices` are the requested indices, for naming a failing event.
    Result<void, EventReadError> read(std::span<const std::uint64_t> indices, std::size_t first, std::size_t last,
                                      std::span<std::uint8_t> out) const;
    // Every event into `out` (`total_bytes` long), event p at offsets[p], spread over the cores.
    Result<void, EventReadError> read_all(std::span<const std::uint64_t> indices, std::span<std::uint8_t> out,
                                          std::span<const std::uint64_t> offsets) const;
};

class OpenChunks {
  public:
    explicit OpenChunks(std::filesystem::path directory) : directory_(std::move(directory)) {}

    Result<std::uint64_t, AcquisitionError> len();
    Result<Bytes, AcquisitionError> get(std::uint64_t index);
    // The chunks as they are now, for many reads at one moment without checking the cache before each.
    std::shared_ptr<const ChunkWalk> current();
    // Every index is checked, and the extents of all are read, before any event's bytes are.
    Result<EventPlaces, EventReadError> locate(std::span<const std::uint64_t> indices);

  private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        timespec changed{};
    };
    std::filesystem::path directory_;
    std::mutex mutex_;
    std::shared_ptr<const ChunkWalk> walk_; // trusted while the directory shows `stamp_`
    Stamp stamp_;
};

} // namespace velk
