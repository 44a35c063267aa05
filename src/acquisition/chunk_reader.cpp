#include "acquisition/chunk_reader.hpp"

#include "acquisition/chunk_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace velk {

Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const std::filesystem::path &directory,
                                                                       std::uint64_t n) {
    auto bin = FileDescriptor::open(chunk_data_path(directory, n), O_RDONLY);
    if (!bin.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    auto idx = FileDescriptor::open(chunk_index_path(directory, n), O_RDONLY);
    if (!idx.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return ReadChunkFile(std::move(bin), std::move(idx));
}

Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_in(const FileDescriptor &directory, std::uint64_t n) {
    const auto number = std::to_string(n);
    FileDescriptor bin(::openat(directory.get(), (number + ".bin").c_str(), O_RDONLY | O_CLOEXEC));
    if (!bin.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    FileDescriptor idx(::openat(directory.get(), (number + ".idx").c_str(), O_RDONLY | O_CLOEXEC));
    if (!idx.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return ReadChunkFile(std::move(bin), std::move(idx));
}

std::optional<std::uint64_t> ReadChunkFile::peek_event_count(const FileDescriptor &directory, std::uint64_t n) {
    const auto number = std::to_string(n);
    struct stat st {};
    if (::fstatat(directory.get(), (number + ".bin").c_str(), &st, 0) != 0) return std::nullopt;
    if (::fstatat(directory.get(), (number + ".idx").c_str(), &st, 0) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size) / index_entry_size;
}

Result<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
    auto length = idx_file_.size();
    if (!length) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return *length / index_entry_size;
}

Result<Bytes, AcquisitionError> ReadChunkFile::get(std::uint64_t i) const {
    const auto out_of_bounds = fail(acq_error(AcquisitionError::Kind::IndexOutOfBounds));
    auto count = event_count();
    if (!count) return fail(count.error());
    if (i >= *count) return out_of_bounds;

    std::uint8_t entry[index_entry_size];
    if (!idx_file_.read_exact_at(std::as_writable_bytes(std::span(entry)), i * index_entry_size)) {
        return out_of_bounds;
    }
    const std::uint64_t offset = get_u32_le(entry);
    const std::uint64_t length = get_u32_le(entry + 4);

    auto data_length = bin_file_.size();
    if (!data_length) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    if (*data_length < offset + length) return out_of_bounds;
    Bytes event(length);
    if (!bin_file_.read_exact_at(std::as_writable_bytes(std::span(event)), offset)) return out_of_bounds;
    return event;
}

} // namespace velk
