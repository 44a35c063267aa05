#pragma once
// An acquisition's chunks held open between reads, with the number of events before each chunk, so that
// a read costs the same whatever the chunk of its event. The length, the chunk count and bulk reads look
// at the directory's status first: while it shows what it showed at the last walk and that status was
// settled (see `DirectoryStamp`), the kept walk stands, its last chunk counted anew when an index reaches
// past it (events appended). Otherwise (a chunk added, removed or replaced; the acquisition moved,
// deleted or replaced; a change too recent for the status to show the next one) the walk is renewed: the
// kept chunks whose names still hold the files opened stay open and the walk goes on after them. Single
// reads make no system call for this: they use the kept walk while it was looked at within the last few
// milliseconds (`reader_look_interval`), and look at the directory when it is older or the index lies
// past the events it holds (a recording that appends or starts a chunk is seen at once). Reads give what
// a new walk gives, a single read within those milliseconds of a change to the events already there
// excepted.
#include "acquisition/acquisition_error.hpp"
#include "acquisition/chunk_walk.hpp"
#include "acquisition/directory_stamp.hpp"
#include "acquisition/event_places.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

namespace velk {

class OpenChunks {
  public:
    explicit OpenChunks(std::filesystem::path directory) : directory_(std::move(directory)) {}

    Result<std::uint64_t, AcquisitionError> len() { return current()->len(); }
    std::uint64_t chunk_count() { return current()->chunk_count(); }
    Result<Bytes, AcquisitionError> get(std::uint64_t index);
    // The chunks as they are now, for many reads at one moment without looking at the directory before each.
    std::shared_ptr<const ChunkWalk> current();
    // Lets go of the chunks kept between reads (a walk still in use elsewhere lives until it is done with);
    // the next use walks anew.
    void release();
    // Every index is checked, and the extents of all are read, before any event's bytes are.
    Result<EventPlaces, EventReadError> locate(std::span<const std::uint64_t> indices) {
        return EventPlaces::locate(current(), indices);
    }

  private:
    std::filesystem::path directory_;
    std::mutex mutex_;
    std::shared_ptr<const ChunkWalk> walk_; // stands while the directory shows `stamp_` and it is settled
    DirectoryStamp stamp_;
    bool settled_ = false;
    std::chrono::steady_clock::time_point looked_at_; // when `walk_` was last looked at
};

} // namespace velk
