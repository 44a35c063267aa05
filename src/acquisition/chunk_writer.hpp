#pragma once
// Writes one chunk: a data file (header, then the raw events back to back) and an index file of 8-byte
// (offset, length) entries. The data file is preallocated to its capacity on the first event and cut back
// to its used length whenever the chunk is finalised. The writer keeps no events of its own: a run of
// events is either stored whole (bytes, then entries, so a reader never finds an entry before its bytes)
// or not at all, and the caller keeps every event until it is stored.
#include "acquisition/acquisition_error.hpp"
#include "acquisition/chunk_files.hpp"
#include "common/bytes.hpp"
#include "common/file_descriptor.hpp"
#include "common/result.hpp"

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velk {

class WriteChunkFile;

class WriteChunkFileBuilder {
  public:
    static WriteChunkFileBuilder new_builder() { return {}; }
    WriteChunkFileBuilder &capacity(std::uint64_t bytes) { capacity_ = bytes; return *this; }
    WriteChunkFileBuilder &metadata(std::span<const std::uint8_t> bytes) {
        metadata_.emplace(bytes.begin(), bytes.end());
        return *this;
    }
    // Opens chunk n in `directory`. A chunk number whose files already hold data is refused with
    // `AlreadyExists`, so that a writer can never overwrite stored events.
    Result<WriteChunkFile, AcquisitionError> open(const std::filesystem::path &directory, std::uint64_t n) const;

  private:
    std::uint64_t capacity_ = default_chunk_capacity;
    std::optional<Bytes> metadata_;
};

class WriteChunkFile {
  public:
    // Events of one gathering write (the system's limit of pieces): a write of a few hundred KiB, which
    // the file system takes far faster per byte than writes of tens of MiB.
    static constexpr std::size_t max_events_per_write = 1024;

    WriteChunkFile(WriteChunkFile &&) noexcept = default;
    WriteChunkFile &operator=(WriteChunkFile &&other) noexcept;
    WriteChunkFile(const WriteChunkFile &) = delete;
    WriteChunkFile &operator=(const WriteChunkFile &) = delete;
    // Dropping a writer finalises it.
    ~WriteChunkFile();

    // Stores a run of events after those stored, straight from where they lie: their bytes with one
    // gathering write per `max_events_per_write`, then their index entries with one
    // write. They must fit together (`has_room_for` their total), or the run is
    // `FullChunk`. All or none: on failure a reader finds none of them and the writer is as it was before
    // the call, so the same run can be written again, here or in another chunk, without doubling any event.
    Result<void, AcquisitionError> write_events(std::span<const std::span<const std::uint8_t>> events);
    Result<void, AcquisitionError> write_metadata(std::span<const std::uint8_t> bytes);
    // Cuts the data file (and, after a failed write, the index) to the events stored so far.
    Result<void, AcquisitionError> truncate();
    // Whether the files may be longer than the stored events: written or preallocated since the last cut.
    bool cut_due() const { return cut_due_ || index_cut_due_; }

    // Events whose bytes and index entries are both in the files: what a reader of the chunk finds.
    std::uint64_t stored_events() const { return stored_events_; }
    // Descriptors of the data and index files for forcing them to disk from another thread; they stay
    // valid after this writer is dropped.
    std::pair<FileDescriptor, FileDescriptor> duplicate_descriptors() const;

    std::uint64_t last_event_offset() const { return last_event_offset_; }
    std::uint64_t capacity() const { return capacity_; }
    // Whether an event of `size` bytes still fits; one that would reach the capacity is `FullChunk`.
    bool has_room_for(std::uint64_t size) const { return last_event_offset_ + size < capacity_; }
    bool allocated() const { return allocated_; }
    // The diagnostic description recorded in log records.
    std::string describe() const;

  private:
    friend class WriteChunkFileBuilder;
    WriteChunkFile(FileDescriptor bin, FileDescriptor idx, std::uint64_t capacity);

    Result<void, AcquisitionError> allocate();
    bool write_data(std::span<const std::span<const std::uint8_t>> events, std::uint64_t offset);
    bool gather_at(std::span<const std::span<const std::uint8_t>> events, std::uint64_t offset);
    bool write_index(std::span<const std::span<const std::uint8_t>> events);
    void finalise_quietly();

    FileDescriptor bin_file_;
    FileDescriptor idx_file_;
    std::uint64_t capacity_;
    std::uint64_t last_event_offset_ = 0; // end of the stored events in the data file
    std::uint64_t stored_events_ = 0;     // whole entries in the index file
    bool metadata_written_ = false;
    bool allocated_ = false;
    bool cut_due_ = false;       // the data file may be longer than the stored events
    bool index_cut_due_ = false; // the index may hold entries past the stored ones
    std::vector<iovec> gather_vectors_; // reused by every write, as is `entries_`
    Bytes entries_;
};

} // namespace velk
