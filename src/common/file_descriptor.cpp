/*
 * Owns one POSIX descriptor, a negative number meaning none is held, and reports failures through
 * return values; opening, reading and writing start again when a signal interrupts them.
 */
#include "common/file_descriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    // Without this check, self-assignment would close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor FileDescriptor::open(const char *path, int flags, unsigned mode) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

std::optional<std::uint64_t> FileDescriptor::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool FileDescriptor::write_all(std::span<const std::byte> bytes) const {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may be partial: if 4 of 10 bytes go out, the loop continues with the last 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool FileDescriptor::read_exact_at(std::span<std::byte> out, std::uint64_t offset) const {
    while (!out.empty()) {
        ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file before `out` is full counts as failure; looping on would never finish.
        if (got == 0) return false;
        out = out.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

} // namespace velk
