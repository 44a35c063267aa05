#pragma once
// Owner of one POSIX file descriptor; closing is by dropping the owner.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

namespace velk {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor();

    static FileDescriptor open(const std::filesystem::path &path, int flags, unsigned mode = 0644) {
        return open(path.c_str(), flags, mode);
    }
    static FileDescriptor open(const char *path, int flags, unsigned mode = 0644);

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Hands the descriptor to a new owner; this one no longer closes it.
    int release() { return std::exchange(fd_, -1); }

    // Length of the file, or nothing when it cannot be queried.
    std::optional<std::uint64_t> size() const;
    // Writes every byte or reports failure; retries short writes and interruptions.
    bool write_all(std::span<const std::byte> bytes) const;
    // Reads exactly `out.size()` bytes at `offset`; false on a short read or an error.
    bool read_exact_at(std::span<std::byte> out, std::uint64_t offset) const;

  private:
    int fd_ = -1;
};

} // namespace velk
