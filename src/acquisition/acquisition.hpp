#pragma once
// Handle on one acquisition directory: metadata.yml, chunks 0, 1, 2, ... and optional misc-data files.
// The handle holds only the path; every operation goes to the file system anew, so readers see what the
// storage worker has written so far.
#include "acquisition/acquisition_error.hpp"
#include "acquisition/metadata.hpp"
#include "acquisition/misc_data.hpp"
#include "common/bytes.hpp"
#include "common/file_descriptor.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace velk {

// The file that makes a directory an acquisition.
constexpr const char *metadata_file_name = "metadata.yml";
// Largest "metadata.yml" read back: far above any real metadata, small enough to hold in memory.
constexpr std::uint64_t max_metadata_bytes = 16ull << 20;
// Largest misc-data file written or read back.
constexpr std::uint64_t max_misc_data_bytes = 1ull << 30;

// A misc-data file being written: the bytes go to a staging file of this upload's own, and `commit`
// puts it in place of the old file in one rename, so readers see the old or the new file whole, and a
// failed or abandoned upload leaves the old file as it was. Dropping an uncommitted upload removes its
// staging file.
class MiscDataUpload {
  public:
    MiscDataUpload(MiscDataUpload &&) noexcept = default;
    MiscDataUpload &operator=(MiscDataUpload &&) noexcept = default;
    ~MiscDataUpload();

    // Appends bytes; more than `max_misc_data_bytes` in all is a `WriteError`.
    Result<void, AcquisitionError> write(std::span<const std::uint8_t> bytes);
    Result<void, AcquisitionError> commit();

  private:
    friend class Acquisition;
    MiscDataUpload(FileDescriptor file, std::filesystem::path staging, std::filesystem::path target);
    FileDescriptor file_;
    std::filesystem::path staging_;
    std::filesystem::path target_;
    std::uint64_t written_ = 0;
};

class Acquisition {
  public:
    static Result<Acquisition, AcquisitionError> create(const std::filesystem::path &directory,
                                                        const Metadata &metadata);
    static Result<Acquisition, AcquisitionError> open(const std::filesystem::path &path);

    const std::filesystem::path &path() const { return path_; }
    // The directory's final component; `InvalidPath` when the path has none.
    Result<std::string, AcquisitionError> name() const;

    Result<std::string, AcquisitionError> metadata_str() const;
    Result<Metadata, MetadataError> metadata() const;

    Result<MiscData, AcquisitionError> misc_data(MiscDataKind kind) const;
    // Replaces the file atomically: a failed write leaves the previous content in place.
    Result<void, AcquisitionError> set_misc_data(const MiscData &misc) const;
    // The same for a caller that has the bytes in pieces.
    Result<MiscDataUpload, AcquisitionError> begin_misc_data(MiscDataKind kind) const;

    // Single reads, each a walk of the chunks (`walk_chunks`) that keeps nothing open; `OpenChunks`
    // keeps them open for many reads.
    Result<Bytes, AcquisitionError> get(std::uint64_t index) const;
    Result<std::uint64_t, AcquisitionError> len() const;
    std::uint64_t chunk_count() const;
    Result<std::uint64_t, AcquisitionError> total_size() const;
    // Bytes of the blocks the acquisition's files take on disk.
    Result<std::uint64_t, AcquisitionError> allocated_size() const;

    Result<void, AcquisitionError> move_to(const std::filesystem::path &target);
    // A new acquisition at `directory` with this one's metadata and misc data, and no events: where a
    // run goes on after a limit.
    Result<Acquisition, AcquisitionError> continue_as(const std::filesystem::path &directory) const;

  private:
    explicit Acquisition(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

bool is_acquisition(const std::filesystem::path &path);
// Acquisitions directly inside `root`, in listing order; an unreadable root gives an empty list. It is
// the two steps below, which a caller may also take one at a time (opening the entries in groups).
std::vector<Acquisition> list_acquisitions(const std::filesystem::path &root);
// The entries of `root` that may be acquisitions (staging entries left out), in listing order.
std::vector<std::filesystem::path> listed_entries(const std::filesystem::path &root);
// Those of `entries` that are acquisitions, in order.
std::vector<Acquisition> open_acquisitions(std::span<const std::filesystem::path> entries);
// Bytes of every file below `directory`, symbolic links not followed.
Result<std::uint64_t, AcquisitionError> dir_size(const std::filesystem::path &directory);

// The apparent size (the files' lengths) and the space the files take on disk; they differ for a chunk
// whose preallocated length is not written yet, which takes no blocks.
struct DirectorySizes {
    std::uint64_t apparent = 0;
    std::uint64_t allocated = 0;
};
Result<DirectorySizes, AcquisitionError> dir_sizes(const std::filesystem::path &directory);

} // namespace velk
