#pragma once
// Random access to the events of one chunk. Single reads copy out of maps of the two files, made at the
// second read (a reader opened for one read does not map) and again once a file has doubled; what lies
// past a map (the file grew since) is read from the file, so a reader always sees what the writer has
// handed to the file system so far. A data file
// at the chunk capacity is preallocated and will be cut when its writer finalises it: it is read from
// the file until then, never mapped. A file cut while mapped (not something the writer does) is read
// from the file from then on, once found: by the copy that meets a page past its end, or by the look at
// the files' lengths that reads take at most once per `reader_look_interval` (bytes cut from within the
// last page read as zeros until then).
#include "acquisition/acquisition_error.hpp"
#include "common/bytes.hpp"
#include "common/file_descriptor.hpp"
#include "common/mapped_file.hpp"
#include "common/result.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace velk {

// How long a reader goes by what it last saw of an acquisition's files without looking again, unless an
// index reaches past the events it saw.
constexpr std::chrono::milliseconds reader_look_interval{2};

// One event's place in its chunk's data file.
struct EventExtent {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// Which file a name held when it was opened. While the file is held open its inode number cannot go to
// another file, so a name that shows other numbers now holds another file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

class ReadChunkFile {
  public:
    // Chunk n of `directory`, telling an absent chunk (nothing: either file is missing, which ends an
    // acquisition's chunks) from one whose files are there but unusable (`InvalidPath`: not a regular
    // file, a symbolic link, or unreadable).
    static Result<std::optional<ReadChunkFile>, AcquisitionError>
    open_if_present(const std::filesystem::path &directory, std::uint64_t n);

    // Number of complete index entries; read from the index file's length, never from its contents.
    Result<std::uint64_t, AcquisitionError> event_count() const;
    // The bytes of event `i` (0-based within the chunk), for a caller that has just counted the chunk's
    // events.
    Result<Bytes, AcquisitionError> get_counted(std::uint64_t i, std::uint64_t count) const;

    // Where events `first`, `first + 1`, ... lie in the data file, one entry per element of `out`;
    // false when the index file does not hold them all.
    bool read_entries(std::uint64_t first, std::span<EventExtent> out) const;
    // Bytes of the data file; false on a short read.
    bool read_data(std::span<std::uint8_t> out, std::uint64_t offset) const;
    enum class MappedRun { Done, NotMapped, Cut };
    // Runs `visit` on an event's bytes in the data file's map, without copying them: `NotMapped` when no
    // map holds them, `Cut` when the file was found cut (the visit stopped short).
    MappedRun visit_mapped(EventExtent extent, MappedVisit visit, void *context) const;
    std::optional<std::uint64_t> data_size() const { return bin_file_.size(); }

    // Whether chunk `n`'s names in `directory` still hold the files this reader opened: neither removed
    // nor replaced since.
    bool still_named(const std::filesystem::path &directory, std::uint64_t n) const;

  private:
    struct Maps {
        GrowingFileMaps index, data;
        std::atomic<std::chrono::steady_clock::rep> lengths_checked{0}; // steady clock ticks
        std::atomic<bool> read_before{false};
    };
    ReadChunkFile(FileDescriptor bin, FileIdentity bin_identity, FileDescriptor idx, FileIdentity idx_identity)
        : bin_file_(std::move(bin)), idx_file_(std::move(idx)), bin_identity_(bin_identity),
          idx_identity_(idx_identity), maps_(std::make_unique<Maps>()) {}
    // Whether the files are still as long as their maps, at most once per `reader_look_interval`.
    void check_map_lengths() const;
    // Where event `i` lies; false when the index file does not hold its entry. `mapped`: from the index
    // file's map where it covers the entry.
    bool read_entry(std::uint64_t i, EventExtent &extent, bool mapped) const;
    FileDescriptor bin_file_;
    FileDescriptor idx_file_;
    FileIdentity bin_identity_;
    FileIdentity idx_identity_;
    std::unique_ptr<Maps> maps_;
};

} // namespace velk
