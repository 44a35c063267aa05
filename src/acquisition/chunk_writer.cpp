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

std::span<const std::byte> as_bytes(std::span<const std::uint8_t> bytes) { return std::as_bytes(bytes); }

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

} // namespace

std::uint64_t WriteChunkFileBuilder::default_buffering() {
    return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) * 256;
}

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
    FileDescriptor bin_resize(::fcntl(bin.get(), F_DUPFD_CLOEXEC, 0));
    if (!bin_resize.valid()) return fail(acq_error(AcquisitionError::Kind::CreationError));

    WriteChunkFile writer(std::move(bin), std::move(bin_resize), std::move(idx), capacity_, buffering_);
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

WriteChunkFile::WriteChunkFile(FileDescriptor bin, FileDescriptor bin_resize, FileDescriptor idx,
                               std::uint64_t capacity, std::uint64_t buffering)
    : bin_file_(std::move(bin)), bin_resize_(std::move(bin_resize)), idx_file_(std::move(idx)),
      buffering_(buffering), capacity_(capacity) {
    buffer_.reserve(write_buffer_size);
    pending_index_.reserve(write_buffer_size);
}

WriteChunkFile &WriteChunkFile::operator=(WriteChunkFile &&other) noexcept {
    if (this != &other) {
        finalise_quietly();
        bin_file_ = std::move(other.bin_file_);
        bin_resize_ = std::move(other.bin_resize_);
        idx_file_ = std::move(other.idx_file_);
        buffer_ = std::move(other.buffer_);
        pending_index_ = std::move(other.pending_index_);
        publishable_ = other.publishable_;
        buffering_ = other.buffering_;
        capacity_ = other.capacity_;
        last_event_offset_ = other.last_event_offset_;
        file_end_ = other.file_end_;
        index_length_ = other.index_length_;
        stored_end_ = other.stored_end_;
        metadata_written_ = other.metadata_written_;
        allocated_ = other.allocated_;
    }
    return *this;
}

WriteChunkFile::~WriteChunkFile() { finalise_quietly(); }

void WriteChunkFile::finalise_quietly() {
    if (bin_file_.valid()) (void)truncate();
}

std::string WriteChunkFile::describe() const {
    return fmt::format("WriteChunkFile {{ allocated: {}, bin_file: fd {}, buffering: {}, capacity: {}, "
                       "last_event_offset: {}, unwritten_amount: {} }}",
                       allocated_, bin_file_.get(), buffering_, capacity_, last_event_offset_, unwritten_amount());
}

Result<void, AcquisitionError> WriteChunkFile::write_metadata(std::span<const std::uint8_t> bytes) {
    if (metadata_written_) return fail(acq_error(AcquisitionError::Kind::MetadataAlreadyWritten));
    std::uint8_t header[8];
    put_u32_le(header, 1);
    put_u32_le(header + 4, static_cast<std::uint32_t>(bytes.size()));
    if (!buffer_bytes(header) || !buffer_bytes(bytes) || !flush_buffer()) {
        return fail(acq_error(AcquisitionError::Kind::CreationError));
    }
    last_event_offset_ = file_end_;
    stored_end_ = file_end_;
    metadata_written_ = true;
    return {};
}

Result<void, AcquisitionError> WriteChunkFile::allocate() {
    const LogSpan span(library_logger(), "allocate", {{"self", describe()}});
    span.debug("Allocating chunk with capacity {} MB", capacity_ / 1000000);
    if (!set_length(bin_resize_, capacity_)) {
        span.failed(std::strerror(errno));
        return fail(acq_error(AcquisitionError::Kind::WriteError));
    }
    allocated_ = true;
    return {};
}

Result<void, AcquisitionError> WriteChunkFile::write(std::span<const std::uint8_t> event) {
    if (!metadata_written_) return fail(acq_error(AcquisitionError::Kind::MetadataMissing));
    if (!has_room_for(event.size())) return fail(acq_error(AcquisitionError::Kind::FullChunk));
    if (!allocated_) {
        if (auto allocated = allocate(); !allocated) return allocated;
    }
    if (!buffer_bytes(event)) return fail(acq_error(AcquisitionError::Kind::WriteError));
    add_index_entry(last_event_offset_, event.size());
    // An event that went straight to the file is complete there, like everything before it.
    if (buffer_.empty()) publishable_ = pending_index_.size();
    if (publishable_ >= max_held_index_bytes && !write_publishable_index()) {
        return fail(acq_error(AcquisitionError::Kind::WriteError));
    }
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
    // Bytes buffered by `write` go first, so that the file keeps the order of the entries.
    if (!flush_buffer()) return fail(acq_error(AcquisitionError::Kind::WriteError));
    const auto pending_before = pending_index_.size();
    const auto end_before = file_end_;
    for (std::size_t first = 0; first < events.size(); first += max_events_per_write) {
        const auto run = events.subspan(first, std::min(max_events_per_write, events.size() - first));
        std::uint64_t run_total = 0;
        for (const auto &event : run) run_total += event.size();
        if (!gather_to_file(run, run_total)) {
            // The runs already written are given up too: the next write goes over them.
            pending_index_.resize(pending_before);
            publishable_ = pending_before;
            file_end_ = end_before;
            last_event_offset_ = end_before;
            (void)::lseek(bin_file_.get(), static_cast<off_t>(file_end_), SEEK_SET);
            return fail(acq_error(AcquisitionError::Kind::WriteError));
        }
        for (const auto &event : run) add_index_entry(last_event_offset_, event.size());
        publishable_ = pending_index_.size();
    }
    if (publishable_ >= max_held_index_bytes && !write_publishable_index()) {
        return fail(acq_error(AcquisitionError::Kind::WriteError));
    }
    return {};
}

void WriteChunkFile::add_index_entry(std::uint64_t offset, std::uint64_t length) {
    std::uint8_t entry[index_entry_size];
    put_u32_le(entry, static_cast<std::uint32_t>(offset));
    put_u32_le(entry + 4, static_cast<std::uint32_t>(length));
    pending_index_.insert(pending_index_.end(), entry, entry + index_entry_size);
    last_event_offset_ = offset + length;
}

void WriteChunkFile::abandon_unstored() {
    buffer_.clear();
    pending_index_.clear();
    publishable_ = 0;
    // The next event is written over whatever of the abandoned ones reached the file.
    file_end_ = stored_end_;
    last_event_offset_ = stored_end_;
    (void)::lseek(bin_file_.get(), static_cast<off_t>(file_end_), SEEK_SET);
}

std::pair<FileDescriptor, FileDescriptor> WriteChunkFile::duplicate_descriptors() const {
    return {FileDescriptor(::fcntl(bin_file_.get(), F_DUPFD_CLOEXEC, 0)),
            FileDescriptor(::fcntl(idx_file_.get(), F_DUPFD_CLOEXEC, 0))};
}

Result<void, AcquisitionError> WriteChunkFile::truncate() {
    const LogSpan span(library_logger(), "truncate", {{"self", describe()}});
    span.debug("Finalizing chunk");
    if (!flush_buffer() || !write_publishable_index() || !set_length(bin_resize_, last_event_offset_)) {
        span.failed(std::strerror(errno));
        return fail(acq_error(AcquisitionError::Kind::WriteError));
    }
    return {};
}

// The buffer behaves like a classic 8 KiB write buffer: small writes gather in memory, and a write that
// does not fit first empties the buffer; one at least as large as the buffer goes straight to the file.
bool WriteChunkFile::buffer_bytes(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > write_buffer_size && !flush_buffer()) return false;
    if (bytes.size() >= write_buffer_size) return append_to_file(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return true;
}

bool WriteChunkFile::append_to_file(std::span<const std::uint8_t> bytes) {
    if (bin_file_.write_all(as_bytes(bytes))) {
        file_end_ += bytes.size();
        return true;
    }
    // Whatever part reached the file is written over by the next write, so every offset stays true.
    (void)::lseek(bin_file_.get(), static_cast<off_t>(file_end_), SEEK_SET);
    return false;
}

// One gathering write of `pieces` (at most the system's limit of pieces) at the end of the data, repeated
// for what a short write leaves. A failure puts the file position back, so the next write covers whatever
// part reached the file.
bool WriteChunkFile::gather_to_file(std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t total) {
    auto &vectors = gather_vectors_;
    vectors.clear();
    for (const auto &piece : pieces) {
        if (piece.empty()) continue;
        // Events that lie back to back in memory (cut from one received batch) go as one piece: the
        // system's cost of a write grows with its pieces as well as its bytes.
        iovec *last = vectors.empty() ? nullptr : &vectors.back();
        if (last && static_cast<const std::uint8_t *>(last->iov_base) + last->iov_len == piece.data()) {
            last->iov_len += piece.size();
            continue;
        }
        vectors.push_back({const_cast<std::uint8_t *>(piece.data()), piece.size()});
    }
    std::uint64_t done = 0;
    std::size_t next = 0;
    while (done < total) {
        const ssize_t wrote = ::writev(bin_file_.get(), vectors.data() + next, static_cast<int>(vectors.size() - next));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            (void)::lseek(bin_file_.get(), static_cast<off_t>(file_end_), SEEK_SET);
            return false;
        }
        done += static_cast<std::uint64_t>(wrote);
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
    file_end_ += total;
    return true;
}

// Once the buffer is in the file, so are the events of every entry held so far. When it cannot be
// written, its events are given up with their entries, so no entry ever describes bytes that are not
// in the file.
bool WriteChunkFile::flush_buffer() {
    if (!buffer_.empty()) {
        const bool written = append_to_file(buffer_);
        buffer_.clear();
        if (!written) {
            pending_index_.resize(publishable_);
            last_event_offset_ = file_end_;
            return false;
        }
    }
    publishable_ = pending_index_.size();
    return true;
}

Result<void, AcquisitionError> WriteChunkFile::publish_index() {
    if (!write_publishable_index()) return fail(acq_error(AcquisitionError::Kind::WriteError));
    return {};
}

// Index entries follow the bytes they describe onto the file system, so a reader never finds an entry
// whose event is still in the write buffer (it would read zeros from the preallocated region).
bool WriteChunkFile::write_publishable_index() {
    if (publishable_ == 0) return true;
    if (!idx_file_.write_all(std::as_bytes(std::span(pending_index_.data(), publishable_)))) {
        // Part of an entry would shift every later one: cut the file back to whole entries. The entries
        // stay pending, and the next publish writes them again.
        (void)set_length(idx_file_, index_length_);
        (void)::lseek(idx_file_.get(), static_cast<off_t>(index_length_), SEEK_SET);
        return false;
    }
    index_length_ += publishable_;
    const std::uint8_t *last = pending_index_.data() + publishable_ - index_entry_size;
    stored_end_ = std::uint64_t{get_u32_le(last)} + get_u32_le(last + 4);
    pending_index_.erase(pending_index_.begin(), pending_index_.begin() + static_cast<std::ptrdiff_t>(publishable_));
    publishable_ = 0;
    return true;
}

} // namespace velk
