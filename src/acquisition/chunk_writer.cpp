#include "acquisition/chunk_writer.hpp"

#include "common/log_span.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk {
namespace {

bool holds_data(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool set_length(const FileDescriptor &file, std::uint64_t length) {
    int rc;
    do {
        rc = ::ftruncate(file.get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Writes every byte at `offset`, repeating for what a short write leaves.
bool write_at(const FileDescriptor &file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
        offset += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

} // namespace

Result<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(const std::filesystem::path &directory,
                                                                     std::uint64_t n) const {
    auto bin_path = chunk_data_path(directory, n);
    auto idx_path = chunk_index_path(directory, n);
    // Writing from the start of a chunk that already holds events would overwrite them and leave stale
    // index entries behind; the caller has to pick the next free chunk number instead.
    if (holds_data(bin_path) || holds_data(idx_path)) return fail(acq_error(AcquisitionError::Kind::AlreadyExists));

    auto bin = FileDescriptor::open(bin_path.c_str(), O_RDWR | O_CREAT);
    if (!bin.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    auto idx = FileDescriptor::open(idx_path.c_str(), O_WRONLY | O_CREAT);
    if (!idx.valid()) return fail(acq_error(AcquisitionError::Kind::InvalidPath));

    WriteChunkFile writer(std::move(bin), std::move(idx), capacity_);
    if (metadata_) {
        if (auto written = writer.write_metadata(*metadata_); !written) {
            // A chunk left with half a header would stop every reader at it; it held nothing before, so
            // it goes, and a later attempt can take the same number again.
            std::error_code ignored;
            std::filesystem::remove(bin_path, ignored);
            std::filesystem::remove(idx_path, ignored);
            return fail(acq_error(AcquisitionError::Kind::CreationError));
        }
    }
    return writer;
}

WriteChunkFile::WriteChunkFile(FileDescriptor bin, FileDescriptor idx, std::uint64_t capacity)
    : bin_file_(std::move(bin)), idx_file_(std::move(idx)), capacity_(capacity) {}

WriteChunkFile &WriteChunkFile::operator=(WriteChunkFile &&other) noexcept {
    if (this != &other) {
        finalise_quietly();
        bin_file_ = std::move(other.bin_file_);
        idx_file_ = std::move(other.idx_file_);
        capacity_ = other.capacity_;
        last_event_offset_ = other.last_event_offset_;
        stored_events_ = other.stored_events_;
        metadata_written_ = other.metadata_written_;
        allocated_ = other.allocated_;
        cut_due_ = other.cut_due_;
        index_cut_due_ = other.index_cut_due_;
    }
    return *this;
}

WriteChunkFile::~WriteChunkFile() { finalise_quietly(); }

void WriteChunkFile::finalise_quietly() {
    if (bin_file_.valid()) (void)truncate();
}

std::string WriteChunkFile::describe() const {
    return fmt::format("WriteChunkFile {{ allocated: {}, bin_file: fd {}, capacity: {}, last_event_offset: {} }}",
                       allocated_, bin_file_.get(), capacity_, last_event_offset_);
}

Result<void, AcquisitionError> WriteChunkFile::write_metadata(std::span<const std::uint8_t> bytes) {
    if (metadata_written_) return fail(acq_error(AcquisitionError::Kind::MetadataAlreadyWritten));
    Bytes header(8);
    put_u32_le(header.data(), 1);
    put_u32_le(header.data() + 4, static_cast<std::uint32_t>(bytes.size()));
    header.insert(header.end(), bytes.begin(), bytes.end());
    if (!write_at(bin_file_, header, 0)) return fail(acq_error(AcquisitionError::Kind::CreationError));
    last_event_offset_ = header.size();
    metadata_written_ = true;
    return {};
}

Result<void, AcquisitionError> WriteChunkFile::allocate() {
    const LogSpan span(library_logger(), "allocate", {{"self", describe()}});
    span.debug("Allocating chunk with capacity {} MB", capacity_ / 1000000);
    if (!set_length(bin_file_, capacity_)) {
        span.failed(std::strerror(errno));
        return fail(acq_error(AcquisitionError::Kind::WriteError));
    }
    allocated_ = true;
    cut_due_ = true;
    return {};
}

Result<void, AcquisitionError> WriteChunkFile::write_events(std::span<const std::span<const std::uint8_t>> events) {
    if (!metadata_written_) return fail(acq_error(AcquisitionError::Kind::MetadataMissing));
    std::uint64_t total = 0;
    for (const auto &event : events) total += event.size();
    if (!has_room_for(total)) return fail(acq_error(AcquisitionError::Kind::FullChunk));
    if (events.empty()) return {};
    if (!allocated_) {
        if (auto allocated = allocate(); !allocated) return allocated;
    }
    // Nothing is counted as stored before both writes have succeeded: bytes written past the stored end
    // are found by no entry, and the next write goes over them.
    cut_due_ = true;
    if (!write_data(events, last_event_offset_) || !write_index(events)) {
        return fail(acq_error(AcquisitionError::Kind::WriteError));
    }
    last_event_offset_ += total;
    stored_events_ += events.size();
    return {};
}

// Gathering writes of the events at `offset`, `max_events_per_write` at a time, each repeated for what a
// short write leaves.
bool WriteChunkFile::write_data(std::span<const std::span<const std::uint8_t>> events, std::uint64_t offset) {
    for (std::size_t first = 0; first < events.size(); first += max_events_per_write) {
        const auto run = events.subspan(first, std::min(max_events_per_write, events.size() - first));
        if (!gather_at(run, offset)) return false;
        for (const auto &event : run) offset += event.size();
    }
    return true;
}

bool WriteChunkFile::gather_at(std::span<const std::span<const std::uint8_t>> events, std::uint64_t offset) {
    auto &vectors = gather_vectors_;
    vectors.clear();
    for (const auto &event : events) {
        if (event.empty()) continue;
        // Events that lie back to back in memory (cut from one received batch) go as one piece: the
        // system's cost of a write grows with its pieces as well as its bytes.
        iovec *last = vectors.empty() ? nullptr : &vectors.back();
        if (last && static_cast<const std::uint8_t *>(last->iov_base) + last->iov_len == event.data()) {
            last->iov_len += event.size();
            continue;
        }
        vectors.push_back({const_cast<std::uint8_t *>(event.data()), event.size()});
    }
    for (std::size_t next = 0; next < vectors.size();) {
        const ssize_t wrote = ::pwritev(bin_file_.get(), vectors.data() + next, static_cast<int>(vectors.size() - next),
                                        static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        offset += static_cast<std::uint64_t>(wrote);
        // Steps past the pieces written whole and trims the one written in part.
        for (auto left = static_cast<std::size_t>(wrote); left > 0;) {
            if (left >= vectors[next].iov_len) {
                left -= vectors[next].iov_len;
                ++next;
            } else {
                vectors[next].iov_base = static_cast<std::uint8_t *>(vectors[next].iov_base) + left;
                vectors[next].iov_len -= left;
                left = 0;
            }
        }
    }
    return true;
}

// The entries of the events just written, after the stored ones. Part of an entry would shift every
// later one, and an entry of a run that failed would show an event its owner is to write again: a
// failed write cuts the index back to the stored entries.
bool WriteChunkFile::write_index(std::span<const std::span<const std::uint8_t>> events) {
    entries_.resize(events.size() * index_entry_size);
    std::uint64_t offset = last_event_offset_;
    std::uint8_t *entry = entries_.data();
    for (const auto &event : events) {
        put_u32_le(entry, static_cast<std::uint32_t>(offset));
        put_u32_le(entry + 4, static_cast<std::uint32_t>(event.size()));
        offset += event.size();
        entry += index_entry_size;
    }
    const std::uint64_t stored_length = stored_events_ * index_entry_size;
    if (write_at(idx_file_, entries_, stored_length)) return true;
    index_cut_due_ = !set_length(idx_file_, stored_length);
    return false;
}

std::pair<FileDescriptor, FileDescriptor> WriteChunkFile::duplicate_descriptors() const {
    return {FileDescriptor(::fcntl(bin_file_.get(), F_DUPFD_CLOEXEC, 0)),
            FileDescriptor(::fcntl(idx_file_.get(), F_DUPFD_CLOEXEC, 0))};
}

Result<void, AcquisitionError> WriteChunkFile::truncate() {
    if (!cut_due_ && !index_cut_due_) return {};
    const LogSpan span(library_logger(), "truncate", {{"self", describe()}});
    span.debug("Finalizing chunk");
    // Entries of a failed write that could not be cut back show events their owner will store again,
    // perhaps in another chunk: they go before the chunk is given up.
    if (index_cut_due_) index_cut_due_ = !set_length(idx_file_, stored_events_ * index_entry_size);
    if (index_cut_due_ || !set_length(bin_file_, last_event_offset_)) {
        span.failed(std::strerror(errno));
        return fail(acq_error(AcquisitionError::Kind::WriteError));
    }
    cut_due_ = false;
    return {};
}

} // namespace velk
