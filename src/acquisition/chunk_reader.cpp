#include "acquisition/chunk_reader.hpp"

#include "acquisition/chunk_files.hpp"
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace velk {
namespace {

// A chunk file is read only as the regular file named in the directory: a symbolic link is not followed,
// and O_NONBLOCK keeps a FIFO in its place from blocking the open (it changes nothing for regular files).
Result<std::optional<FileDescriptor>, AcquisitionError> open_chunk_file(const std::string &path,
                                                                       FileIdentity &identity) {
    struct stat st {};
    auto file = open_regular_file(path.c_str(), &st);
    identity = {st.st_dev, st.st_ino};
    if (file) return std::optional(std::move(file).value());
    if (file.error().kind == FileReadFailure::Missing) return std::optional<FileDescriptor>();
    return fail(acq_error(AcquisitionError::Kind::InvalidPath));
}

bool names(const std::string &path, const FileIdentity &identity) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == identity;
}

} // namespace

Result<std::optional<ReadChunkFile>, AcquisitionError>
ReadChunkFile::open_if_present(const std::filesystem::path &directory, std::uint64_t n) {
    FileIdentity bin_identity, idx_identity;
    auto bin = open_chunk_file(chunk_data_path(directory, n), bin_identity);
    if (!bin) return fail(bin.error());
    if (!*bin) return std::optional<ReadChunkFile>();
    auto idx = open_chunk_file(chunk_index_path(directory, n), idx_identity);
    if (!idx) return fail(idx.error());
    if (!*idx) return std::optional<ReadChunkFile>();
    return std::optional(ReadChunkFile(std::move(**bin), bin_identity, std::move(**idx), idx_identity));
}

bool ReadChunkFile::still_named(const std::filesystem::path &directory, std::uint64_t n) const {
    return names(chunk_index_path(directory, n), idx_identity_) && names(chunk_data_path(directory, n), bin_identity_);
}

Result<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
    auto length = idx_file_.size();
    if (!length) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return *length / index_entry_size;
}

void ReadChunkFile::check_map_lengths() const {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(reader_look_interval).count();
    if (now - maps_->lengths_checked.load(std::memory_order_relaxed) < interval) return;
    maps_->lengths_checked.store(now, std::memory_order_relaxed);
    maps_->index.check_length(idx_file_.get());
    maps_->data.check_length(bin_file_.get());
}

bool ReadChunkFile::read_entry(std::uint64_t i, EventExtent &extent, bool mapped) const {
    std::uint8_t entry[index_entry_size];
    const std::uint64_t end = (i + 1) * index_entry_size;
    const MappedFile *map = mapped ? maps_->index.current() : nullptr;
    if (mapped && (!map || map->size() < end)) map = maps_->index.covering(idx_file_.get(), end);
    bool copied = false;
    if (map && map->size() >= end) {
        copied = map->copy(entry, i * index_entry_size, index_entry_size);
        if (!copied) maps_->index.cut();
    }
    if (!copied && !idx_file_.read_exact_at(std::as_writable_bytes(std::span(entry)), i * index_entry_size)) {
        return false;
    }
    extent = {get_u32_le(entry), get_u32_le(entry + 4)};
    return true;
}

// An entry that points past the end of the data file is reported as a bad index. The entry is checked
// against the file's length before the event's buffer exists, so a damaged entry cannot make the reader
// allocate up to 4 GiB; a file cut meanwhile still shows as a short read.
Result<Bytes, AcquisitionError> ReadChunkFile::get_counted(std::uint64_t i, std::uint64_t count) const {
    const auto out_of_bounds = fail(acq_error(AcquisitionError::Kind::IndexOutOfBounds));
    EventExtent extent;
    if (i >= count) return out_of_bounds;
    // Mapping costs more than a read: a reader opened for one read reads from the files.
    const bool mapped = maps_->read_before.load(std::memory_order_relaxed);
    if (!mapped) maps_->read_before.store(true, std::memory_order_relaxed);
    if (mapped) check_map_lengths();
    if (!read_entry(i, extent, mapped)) return out_of_bounds;
    const std::uint64_t end = extent.offset + extent.length;
    const MappedFile *map = mapped ? maps_->data.current() : nullptr;
    if (mapped && (!map || map->size() < end)) map = maps_->data.covering(bin_file_.get(), end, default_chunk_capacity);
    if (map && map->size() >= end) {
        Bytes event(extent.length);
        if (map->copy(event.data(), extent.offset, extent.length)) {
            MappedFile::note_pass_read(index_entry_size + extent.length);
            return event;
        }
        maps_->data.cut();
    }
    const auto data_length = bin_file_.size();
    if (!data_length || end > *data_length) return out_of_bounds;
    Bytes event(extent.length);
    if (!bin_file_.read_exact_at(std::as_writable_bytes(std::span(event)), extent.offset)) return out_of_bounds;
    return event;
}

bool ReadChunkFile::read_entries(std::uint64_t first, std::span<EventExtent> out) const {
    // Many entries come from the index file's map without a system call per few thousand; a few read
    // as one read, unless the map is there already.
    constexpr std::size_t batch = 512;
    const std::uint64_t end = (first + out.size()) * index_entry_size;
    // The file's length, not the map's: a map reads zeros, not an error, past a cut within its last page.
    // Looked at before the read, it spares a map the read of bytes that are gone; after it, it finds a cut
    // made while the entries were read (an index is cut, never cut and grown again).
    const auto holds_entries = [&] {
        const auto length = idx_file_.size();
        return length && *length >= end;
    };
    if (!holds_entries()) return false;
    const MappedFile *map = maps_->index.current();
    if (out.size() > batch && (!map || map->size() < end)) map = maps_->index.covering(idx_file_.get(), end);
    if (map && map->size() >= end) {
        const auto decode = [](const std::uint8_t *entries, std::size_t count, void *into) {
            auto *extent = static_cast<EventExtent *>(into);
            for (std::size_t at = 0; at < count; at += index_entry_size) {
                *extent++ = {get_u32_le(entries + at), get_u32_le(entries + at + 4)};
            }
        };
        if (map->visit(first * index_entry_size, out.size() * index_entry_size, decode, out.data())) {
            return holds_entries();
        }
        maps_->index.cut();
    }
    std::uint8_t entries[batch * index_entry_size];
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t count = std::min(batch, out.size() - done);
        auto bytes = std::as_writable_bytes(std::span(entries, count * index_entry_size));
        if (!idx_file_.read_exact_at(bytes, (first + done) * index_entry_size)) return false;
        for (std::size_t k = 0; k < count; ++k) {
            out[done + k] = {get_u32_le(entries + k * index_entry_size), get_u32_le(entries + k * index_entry_size + 4)};
        }
        done += count;
    }
    return true;
}

bool ReadChunkFile::read_data(std::span<std::uint8_t> out, std::uint64_t offset) const {
    const std::uint64_t end = offset + out.size();
    const MappedFile *map = maps_->data.current();
    if (!map || map->size() < end) map = maps_->data.covering(bin_file_.get(), end, default_chunk_capacity);
    if (map && map->size() >= end) {
        if (map->copy(out.data(), offset, out.size())) return true;
        maps_->data.cut();
    }
    return bin_file_.read_exact_at(std::as_writable_bytes(out), offset);
}

} // namespace velk

namespace velk {

ReadChunkFile::MappedRun ReadChunkFile::visit_mapped(EventExtent extent, MappedVisit visit, void *context) const {
    const std::uint64_t end = extent.offset + extent.length;
    const MappedFile *map = maps_->data.current();
    if (!map || map->size() < end) map = maps_->data.covering(bin_file_.get(), end, default_chunk_capacity);
    if (!map || map->size() < end) return MappedRun::NotMapped;
    if (map->visit(extent.offset, extent.length, visit, context)) return MappedRun::Done;
    maps_->data.cut();
    return MappedRun::Cut;
}

} // namespace velk
