#pragma once
// Appends events to one chunk: a data file (header, then the raw events back to back) and an index file
// of 8-byte (offset, length) entries. The data file is preallocated to its capacity on the first event and
// cut back to its used length whenever the chunk is finalised.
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
#include <vector>

namespace velk {

class WriteChunkFile;

class WriteChunkFileBuilder {
  public:
    static WriteChunkFileBuilder new_builder() { return {}; }
    WriteChunkFileBuilder &capacity(std::uint64_t bytes) { capacity_ = bytes; return *this; }
    WriteChunkFileBuilder &buffering(std::uint64_t bytes) { buffering_ = bytes; return *this; }
    WriteChunkFileBuilder &metadata(std::span<const std::uint8_t> bytes) {
        metadata_.emplace(bytes.begin(), bytes.end());
        return *this;
    }
    // Opens chunk n in `directory`. A chunk number whose files already hold data is refused with
    // `AlreadyExists`, so that a writer can never overwrite stored events.
    Result<WriteChunkFile, AcquisitionError> open(const std::filesystem::path &directory, std::uint64_t n) const;

  private:
    std::uint64_t capacity_ = default_chunk_capacity;
    std::uint64_t buffering_ = default_buffering();
    std::optional<Bytes> metadata_;
    static std::uint64_t default_buffering();
};

class WriteChunkFile {
  public:
    static constexpr std::size_t write_buffer_size = 8192;
    static constexpr std::size_t max_held_index_bytes = 65536;

    WriteChunkFile(WriteChunkFile &&) noexcept = default;
    WriteChunkFile &operator=(WriteChunkFile &&other) noexcept;
    WriteChunkFile(const WriteChunkFile &) = delete;
    WriteChunkFile &operator=(const WriteChunkFile &) = delete;
    // Dropping a writer finalises it.
    ~WriteChunkFile();

    Result<void, AcquisitionError> write(std::span<const std::uint8_t> event);
    // Writes a run of events with one gathering write per `max_events_per_write`, straight from where
    // they lie: no copy into the write buffer. They must fit together (`has_room_for` their total), or the
    // run is `FullChunk`. On failure none of them is taken: the writer is as it was before the call.
    static constexpr std::size_t max_events_per_write = 1024;
    Result<void, AcquisitionError> write_events(std::span<const std::span<const std::uint8_t>> events);
    Result<void, AcquisitionError> write_metadata(std::span<const std::uint8_t> bytes);
    // Hands every buffered byte to the file and cuts the data file to the events written so far.
    Result<void, AcquisitionError> truncate();
    // Writes the index entries of the events whose bytes are already in the data file. Entries are held
    // back until then (or until 64 KiB of them are waiting), so that a reader never finds an entry whose
    // event is not in the file yet, and a writer of many small events makes one index write per batch.
    Result<void, AcquisitionError> publish_index();

    // Events whose bytes and index entries are both in the files: what a reader of the chunk finds.
    std::uint64_t stored_events() const { return index_length_ / index_entry_size; }
    // Gives up every event that is not stored yet, so that the writer holds exactly what a reader finds
    // and its owner can write those events again (here or in another chunk) without doubling any.
    void abandon_unstored();
    // Descriptors of the data and index files for forcing them to disk from another thread; they stay
    // valid after this writer is dropped.
    std::pair<FileDescriptor, FileDescriptor> duplicate_descriptors() const;

    std::uint64_t unwritten_amount() const { return buffer_.size(); }
    std::uint64_t last_event_offset() const { return last_event_offset_; }
    std::uint64_t capacity() const { return capacity_; }
    // Whether an event of `size` bytes still fits; one that would reach the capacity is `FullChunk`.
    bool has_room_for(std::uint64_t size) const { return last_event_offset_ + size < capacity_; }
    bool allocated() const { return allocated_; }
    // The diagnostic description recorded in log records.
    std::string describe() const;

  private:
    friend class WriteChunkFileBuilder;
    WriteChunkFile(FileDescriptor bin, FileDescriptor bin_resize, FileDescriptor idx, std::uint64_t capacity,
                   std::uint64_t buffering);

    Result<void, AcquisitionError> allocate();
    bool buffer_bytes(std::span<const std::uint8_t> bytes);
    bool flush_buffer();
    bool append_to_file(std::span<const std::uint8_t> bytes);
    bool gather_to_file(std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t total);
    void add_index_entry(std::uint64_t offset, std::uint64_t length);
    bool write_publishable_index();
    void finalise_quietly();

    FileDescriptor bin_file_;
    FileDescriptor bin_resize_;
    FileDescriptor idx_file_;
    Bytes buffer_;
    Bytes pending_index_;          // entries not yet in the index file
    std::size_t publishable_ = 0;  // leading bytes of `pending_index_` whose events are in the data file
    std::uint64_t buffering_;
    std::uint64_t capacity_;
    std::uint64_t last_event_offset_ = 0;
    std::uint64_t file_end_ = 0;        // bytes known to be in the data file
    std::uint64_t index_length_ = 0;    // bytes of whole entries in the index file
    std::uint64_t stored_end_ = 0;      // end of the last event with its entry in the index file
    bool metadata_written_ = false;
    bool allocated_ = false;
    std::vector<iovec> gather_vectors_;
};

} // namespace velk
