/*
 * Creates, opens, reads, moves and continues acquisition directories, and replaces their misc-data
 * files. Whatever is written takes shape under a staging name first and gets its real name by a
 * rename, after which the staging name is gone; on the failures handled here it is removed. Event
 * reads and counts go through `walk_chunks`, whose callback returns true to go on and false to
 * stop. `path_` is the handle's only state, and `move_to` alone changes it.
 */
#include "acquisition/acquisition.hpp"

#include "common/log_span.hpp"

#include "acquisition/chunk_walk.hpp"
#include "common/file_descriptor.hpp"
#include "common/os_error.hpp"
#include "common/log_text.hpp"
#include "common/regular_file.hpp"
#include "common/utf8.hpp"
#include "acquisition/staging.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace velk {
namespace {

using Kind = AcquisitionError::Kind;

std::string quoted(const std::filesystem::path &path) { return quoted_loggable(path.native()); }

// O_EXCL makes an existing entry of that name a failure, so nothing is overwritten. A file that
// could not be opened and one only partly written both give false, and the caller removes the
// staging directory in either case.
bool write_new_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) {
    auto file = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    return file.valid() && file.write_all(std::as_bytes(bytes));
}

} // namespace

// The acquisition is built under a staging name beside its final place and renamed there in one step:
// a crash leaves either nothing under the name or a whole acquisition, and the name is never blocked
// by a directory without metadata.
Result<Acquisition, AcquisitionError> Acquisition::create(const std::filesystem::path &directory,
                                                          const Metadata &metadata) {
    const LogSpan span(library_logger(), "create", {{"root", quoted(directory)}});
    span.debug("Creating acquisition: {}", quoted(directory));
    // Every failing exit of `create` passes through here, so the span records the same error kind
    // that the caller receives.
    auto failed = [&](Kind kind) {
        span.failed(debug(acq_error(kind)));
        return fail(acq_error(kind));
    };
    // The text is made before anything touches the disk, so invalid metadata leaves nothing to
    // clean up.
    auto text = metadata.to_yaml();
    if (!text) return failed(Kind::InvalidMetadata);
    // Staging lies in the same parent directory because a rename cannot cross file systems.
    const auto staging = directory.parent_path() / new_staging_name("creating");
    if (::mkdir(staging.c_str(), 0755) != 0) return failed(Kind::InvalidPath);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(text->data()), text->size());
    if (!write_new_file(staging / metadata_file_name, bytes)) {
        remove_directory_staged(staging);
        return failed(Kind::CreationError);
    }
    // A plain rename would silently replace an empty directory of that name; with RENAME_NOREPLACE
    // it fails with EEXIST instead.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, directory.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved before the cleanup, whose own system calls may change `errno`.
        const int error = errno;
        remove_directory_staged(staging);
        return failed(error == EEXIST || error == ENOTEMPTY ? Kind::AlreadyExists : Kind::InvalidPath);
    }
    auto opened = open(directory);
    if (!opened) return failed(opened.error().kind);
    return opened;
}

// Built under a staging name like a new acquisition, so that the name holds a whole copy or nothing.
Result<Acquisition, AcquisitionError> Acquisition::continue_as(const std::filesystem::path &directory) const {
    // The metadata is copied as text, not parsed and written again, so the new acquisition gets
    // the same bytes.
    auto text = metadata_str();
    if (!text) return fail(text.error());
    const auto staging = directory.parent_path() / new_staging_name("continuing");
    if (::mkdir(staging.c_str(), 0755) != 0) return fail(acq_error(Kind::InvalidPath));
    const auto copy = [&](std::string_view name, std::span<const std::uint8_t> bytes) {
        return write_new_file(staging / name, bytes);
    };
    bool copied = copy(metadata_file_name, std::span(reinterpret_cast<const std::uint8_t *>(text->data()), text->size()));
    for (const auto kind : all_misc_data_kinds) {
        if (!copied) break;
        auto misc = misc_data(kind);
        // A kind this acquisition does not have is no failure and is left out of the copy; any
        // other read error ends the loop and the whole copy is dropped.
        if (misc) copied = copy(misc_data_file_name(kind), misc->bytes());
        else copied = misc.error().kind == Kind::NoSuchMiscData;
    }
    if (!copied) {
        remove_directory_staged(staging);
        return fail(acq_error(Kind::CreationError));
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, directory.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        remove_directory_staged(staging);
        return fail(acq_error(error == EEXIST || error == ENOTEMPTY ? Kind::AlreadyExists : Kind::InvalidPath));
    }
    return open(directory);
}

Result<Acquisition, AcquisitionError> Acquisition::open(const std::filesystem::path &path) {
    if (!is_acquisition(path)) return fail(acq_error(Kind::InvalidPath));
    return Acquisition(path);
}

Result<std::string, AcquisitionError> Acquisition::name() const {
    // Trailing slashes are cut first because `filename` is empty for a path that ends in one:
    // "/data/run1/" gives "run1". The root "/" keeps its slash, has no final component and is
    // refused.
    std::string text = path_.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto last = std::filesystem::path(text).filename().string();
    if (last.empty() || last == ".." || last == "/") return fail(acq_error(Kind::InvalidPath));
    return last;
}

Result<std::string, AcquisitionError> Acquisition::metadata_str() const {
    auto content = read_regular_file(path_ / metadata_file_name, max_metadata_bytes);
    if (!content) return fail(access_error("failed to read metadata"));
    std::string text(content->begin(), content->end());
    if (!is_valid_utf8(text)) return fail(access_error("failed to read metadata"));
    return text;
}

Result<Metadata, MetadataError> Acquisition::metadata() const {
    auto text = metadata_str();
    // A file that cannot be read is reported as `InvalidFormat` too, so a caller that must tell
    // the two apart should use `metadata_str`.
    if (!text) return fail(MetadataError(MetadataError::Kind::InvalidFormat));
    return Metadata::try_from(*text);
}

Result<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
    auto content = read_regular_file(path_ / misc_data_file_name(kind), max_misc_data_bytes);
    if (!content) {
        const auto &error = content.error();
        if (error.kind == FileReadFailure::Missing) return fail(acq_error(Kind::NoSuchMiscData));
        if (error.kind == FileReadFailure::TooLarge) return fail(access_error("misc data file too large"));
        // An `os_error` of zero means that no system call failed, so it has no text to look up.
        if (error.os_error == 0) return fail(access_error("not a regular file"));
        return fail(access_error(os_error_text(error.os_error)));
    }
    return MiscData(std::move(content).value(), kind);
}

Result<MiscDataUpload, AcquisitionError> Acquisition::begin_misc_data(MiscDataKind kind) const {
    // The staging file lies inside the acquisition itself, so `commit` renames within one
    // directory. From here on the upload owns that file and its destructor removes it unless it is
    // committed.
    auto staging = path_ / new_staging_name("upload");
    auto file = FileDescriptor::open(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!file.valid()) return fail(acq_error(Kind::WriteError));
    return MiscDataUpload(std::move(file), std::move(staging), path_ / misc_data_file_name(kind));
}

Result<void, AcquisitionError> Acquisition::set_misc_data(const MiscData &misc) const {
    auto upload = begin_misc_data(misc.kind());
    if (!upload) return fail(upload.error());
    // Returning early drops `upload`, whose destructor removes the partly written staging file.
    if (auto written = upload->write(misc.bytes()); !written) return written;
    return upload->commit();
}

MiscDataUpload::MiscDataUpload(FileDescriptor file, std::filesystem::path staging, std::filesystem::path target)
    : file_(std::move(file)), staging_(std::move(staging)), target_(std::move(target)) {}

MiscDataUpload::~MiscDataUpload() {
    // `commit` empties `staging_` once the rename has succeeded, so a file already in place is not
    // touched here.
    if (!staging_.empty()) ::unlink(staging_.c_str());
}

Result<void, AcquisitionError> MiscDataUpload::write(std::span<const std::uint8_t> bytes) {
    // Counted before writing, so a piece that would pass the limit is refused whole, and so is
    // each later one. A failed write may leave part of its bytes in the staging file and `commit`
    // does not look back at it, so the caller must then drop the upload, as `set_misc_data` does.
    written_ += bytes.size();
    if (written_ > max_misc_data_bytes || !file_.write_all(std::as_bytes(bytes))) return fail(acq_error(AcquisitionError::Kind::WriteError));
    return {};
}

Result<void, AcquisitionError> MiscDataUpload::commit() {
    file_ = FileDescriptor();
    // The rename replaces whatever entry holds the name (a symbolic link is replaced, never followed).
    if (::rename(staging_.c_str(), target_.c_str()) != 0) return fail(acq_error(AcquisitionError::Kind::WriteError));
    // Cleared only after the rename: if that fails, the destructor still has the path to remove.
    staging_.clear();
    return {};
}

// Each read walks the chunks afresh and keeps nothing open, so a growing acquisition shows its new events
// at once; a read stops at the chunk that holds its event.
Result<Bytes, AcquisitionError> Acquisition::get(std::uint64_t index) const {
    std::optional<Result<Bytes, AcquisitionError>> event;
    const auto ended = walk_chunks(path_, 0, [&](std::uint64_t, const ReadChunkFile &chunk, std::uint64_t count) {
        if (index < count) {
            event = chunk.get_counted(index, count);
            return false;
        }
        // `index` becomes relative to the next chunk. With chunks of 100 and 50 events, index 120
        // passes the first, becomes 20 and is read from the second.
        index -= count;
        return true;
    });
    // An event found may itself hold a read error from its chunk, which is passed on. With none
    // found, the error that ended the walk comes before `IndexOutOfBounds`, since the index might
    // lie beyond the chunk that failed.
    if (event) return std::move(*event);
    return fail(ended.value_or(acq_error(Kind::IndexOutOfBounds)));
}

Result<std::uint64_t, AcquisitionError> Acquisition::len() const {
    std::uint64_t total = 0;
    const auto ended = walk_chunks(path_, 0, [&](std::uint64_t, const ReadChunkFile &, std::uint64_t count) {
        total += count;
        return true;
    });
    // An error drops the partial total, so a count returned covers the whole walk.
    if (ended) return fail(*ended);
    return total;
}

std::uint64_t Acquisition::chunk_count() const {
    std::uint64_t chunks = 0;
    // The result of the walk is not looked at: the count is of the chunks visited, even if an
    // error ended it early.
    walk_chunks(path_, 0, [&](std::uint64_t, const ReadChunkFile &, std::uint64_t) {
        ++chunks;
        return true;
    });
    return chunks;
}

Result<std::uint64_t, AcquisitionError> Acquisition::total_size() const { return dir_size(path_); }

Result<std::uint64_t, AcquisitionError> Acquisition::allocated_size() const {
    return dir_sizes(path_).transform([](const DirectorySizes &sizes) { return sizes.allocated; });
}

Result<void, AcquisitionError> Acquisition::move_to(const std::filesystem::path &target) {
    if (!is_acquisition(path_)) return fail(acq_error(Kind::InvalidPath));
    // A no-replace rename: an existing target, even an empty directory, is never replaced.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved at once, because the logging below may change `errno`.
        const int error = errno;
        if (error == EEXIST || error == ENOTEMPTY) return fail(acq_error(Kind::AlreadyExists));
        library_logger().error("Failed to move acquisition from {} to {} due to {}", quoted(path_), quoted(target),
                      os_error_text(error));
        return fail(acq_error(Kind::Unknown));
    }
    library_logger().info("Moved acquisition from {} to {}", quoted(path_), quoted(target));
    // Changed only after the rename has succeeded, so after a failed move the handle still names
    // the old place. Other handles on this acquisition keep the old path.
    path_ = target;
    return {};
}

} // namespace velk
