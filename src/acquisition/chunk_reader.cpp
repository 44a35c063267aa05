#include "acquisition/chunk_reader.hpp"

#include "acquisition/chunk_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace velk {

Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const std::filesystem::path &directory,
                                                                       std::uint64_t n) {
    auto bin = FileDescriptor::open(chunk_data_path(directory, n).c_str(), O_RDONLY);
    if (!bin.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    auto idx = FileDescriptor::open(chunk_index_path(directory, n).c_str(), O_RDONLY);
    if (!idx.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return ReadChunkFile(std::move(bin), std::move(idx));
}

std::optional<std::uint64_t> ReadChunkFile::peek_index_count(const std::filesystem::path &directory, std::uint64_t n) {
    struct stat st {};
    if (::stat(chunk_index_path(directory, n).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size) / index_entry_size;
}

bool ReadChunkFile::data_file_exists(const std::filesystem::path &directory, std::uint64_t n) {
    struct stat st {};
    return ::stat(chunk_data_path(directory, n).c_str(), &st) == 0;
}

std::optional<std::uint64_t> ReadChunkFile::peek_event_count(const std::filesystem::path &directory, std::uint64_t n) {
    if (!data_file_exists(directory, n)) return std::nullopt;
    return peek_index_count(directory, n);
}

Result<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
    auto length = idx_file_.size();
    if (!length) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return *length / index_entry_size;
}

Result<Bytes, AcquisitionError> ReadChunkFile::get(std::uint64_t i) const {
    auto count = event_count();
    if (!count) return fail(count.error());
    return get_counted(i, *count);
}

// An entry that points past the end of the data file is reported as a bad index. The entry is checked
// against the file's length before the event's buffer exists, so a damaged entry cannot make the reader
// allocate up to 4 GiB; a file cut meanwhile still shows as a short read.
Result<Bytes, AcquisitionError> ReadChunkFile::get_counted(std::uint64_t i, std::uint64_t count) const {
    const auto out_of_bounds = fail(acq_error(AcquisitionError::Kind::IndexOutOfBounds));
    if (i >= count) return out_of_bounds;
    std::uint8_t entry[index_entry_size];
    if (!idx_file_.read_exact_at(std::as_writable_bytes(std::span(entry)), i * index_entry_size)) {
        return out_of_bounds;
    }
    const std::uint64_t offset = get_u32_le(entry);
    const std::uint64_t length = get_u32_le(entry + 4);
    const auto data_length = bin_file_.size();
    if (!data_length || offset + length > *data_length) return out_of_bounds;
    Bytes event(length);
    if (!bin_file_.read_exact_at(std::as_writable_bytes(std::span(event)), offset)) return out_of_bounds;
    return event;
}

} // namespace velk
