#include "acquisition/acquisition.hpp"

#include "acquisition/chunk_reader.hpp"
#include "common/file_descriptor.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk {
namespace {

constexpr const char *metadata_file_name = "metadata.yml";
using Kind = AcquisitionError::Kind;

std::string quoted(const std::filesystem::path &path) { return fmt::format("\"{}\"", path.string()); }

// Reads a whole file; on failure returns the errno of the failing call.
Result<Bytes, int> read_whole_file(const std::filesystem::path &path) {
    auto file = FileDescriptor::open(path, O_RDONLY);
    if (!file.valid()) return fail(errno);
    Bytes content;
    std::uint8_t block[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (got == 0) return content;
        content.insert(content.end(), block, block + got);
    }
}

bool write_new_file(const std::filesystem::path &path, std::span<const std::uint8_t> bytes) {
    auto file = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    return file.valid() && file.write_all(std::as_bytes(bytes));
}

} // namespace

Result<Acquisition, AcquisitionError> Acquisition::create(const std::filesystem::path &directory,
                                                          const Metadata &metadata) {
    spdlog::debug("Creating acquisition: {}", quoted(directory));
    auto failed = [&](Kind kind) {
        spdlog::error("create{{root={}}}: error={}", quoted(directory), acq_error(kind).debug());
        return fail(acq_error(kind));
    };
    auto text = metadata.to_yaml();
    if (!text) return failed(Kind::InvalidMetadata);
    if (::mkdir(directory.c_str(), 0755) != 0) return failed(errno == EEXIST ? Kind::AlreadyExists : Kind::InvalidPath);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(text->data()), text->size());
    if (!write_new_file(directory / metadata_file_name, bytes)) return failed(Kind::CreationError);
    auto opened = open(directory);
    if (!opened) return failed(opened.error().kind);
    return opened;
}

Result<Acquisition, AcquisitionError> Acquisition::open(const std::filesystem::path &path) {
    if (!is_acquisition(path)) return fail(acq_error(Kind::InvalidPath));
    return Acquisition(path);
}

Result<std::string, AcquisitionError> Acquisition::name() const {
    std::string text = path_.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    auto last = std::filesystem::path(text).filename().string();
    if (last.empty() || last == ".." || last == "/") return fail(acq_error(Kind::InvalidPath));
    return last;
}

Result<std::string, AcquisitionError> Acquisition::metadata_str() const {
    auto content = read_whole_file(path_ / metadata_file_name);
    if (!content) return fail(AcquisitionError::access("failed to read metadata"));
    std::string text(content->begin(), content->end());
    if (!is_valid_utf8(text)) return fail(AcquisitionError::access("failed to read metadata"));
    return text;
}

Result<Metadata, MetadataError> Acquisition::metadata() const {
    auto text = metadata_str();
    if (!text) return fail(MetadataError{MetadataError::Kind::InvalidFormat, {}});
    return Metadata::try_from(*text);
}

Result<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
    auto content = read_whole_file(path_ / misc_data_file_name(kind));
    if (!content) {
        if (content.error() == ENOENT) return fail(acq_error(Kind::NoSuchMiscData));
        return fail(AcquisitionError::access(os_error_text(content.error())));
    }
    return MiscData(std::move(content).value(), kind);
}

Result<void, AcquisitionError> Acquisition::set_misc_data(const MiscData &misc) const {
    const auto target = path_ / misc_data_file_name(misc.kind());
    auto staging = path_ / fmt::format(".{}.partial", misc_data_file_name(misc.kind()));
    if (!write_new_file(staging, misc.bytes()) || ::rename(staging.c_str(), target.c_str()) != 0) {
        ::unlink(staging.c_str());
        return fail(acq_error(Kind::WriteError));
    }
    return {};
}

// The chunk walks below open each chunk's files afresh and cache nothing between calls, so a growing
// acquisition shows its new events at once. A missing file ends the chunks; a chunk file that is there
// but unusable is an error rather than a silent end, so events are never miscounted.
Result<Bytes, AcquisitionError> Acquisition::get(std::uint64_t index) const {
    for (std::uint64_t n = 0;; ++n) {
        auto chunk = ReadChunkFile::open_if_present(path_, n);
        if (!chunk) return fail(chunk.error());
        if (!*chunk) return fail(acq_error(Kind::IndexOutOfBounds));
        auto count = (*chunk)->event_count();
        if (!count) return fail(count.error());
        if (index < *count) return (*chunk)->get_counted(index, *count);
        index -= *count;
    }
}

Result<std::uint64_t, AcquisitionError> Acquisition::len() const {
    std::uint64_t total = 0;
    for (std::uint64_t n = 0;; ++n) {
        auto chunk = ReadChunkFile::open_if_present(path_, n);
        if (!chunk) return fail(chunk.error());
        if (!*chunk) return total;
        auto count = (*chunk)->event_count();
        if (!count) return fail(count.error());
        total += *count;
    }
}

std::uint64_t Acquisition::chunk_count() const {
    std::uint64_t n = 0;
    for (;; ++n) {
        auto chunk = ReadChunkFile::open_if_present(path_, n);
        if (!chunk || !*chunk) return n;
    }
}

Result<std::uint64_t, AcquisitionError> Acquisition::total_size() const { return dir_size(path_); }

Result<void, AcquisitionError> Acquisition::move_to(const std::filesystem::path &target) {
    if (!is_acquisition(path_)) return fail(acq_error(Kind::InvalidPath));
    // A no-replace rename: an existing target, even an empty directory, is never replaced.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST || error == ENOTEMPTY) return fail(acq_error(Kind::AlreadyExists));
        spdlog::error("Failed to move acquisition from {} to {} due to {}", quoted(path_), quoted(target),
                      os_error_text(error));
        return fail(acq_error(Kind::Unknown));
    }
    spdlog::info("Moved acquisition from {} to {}", quoted(path_), quoted(target));
    path_ = target;
    return {};
}

} // namespace velk
