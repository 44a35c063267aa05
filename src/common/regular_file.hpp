#pragma once
// Reading a file that a client or another program may have replaced by something else: a symbolic link
// is not followed, only a regular file is read (a FIFO or a device would hang or never end), and no
// more than a given number of bytes is taken.
#include "common/bytes.hpp"
#include "common/file_descriptor.hpp"
#include "common/result.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace velk {

enum class FileReadFailure { Missing, NotRegular, TooLarge, Unreadable };

struct FileReadError {
    FileReadFailure kind;
    int os_error = 0; // the errno behind the failure, when there is one
};

// Opens `path` for reading without following a final symbolic link and without waiting on a FIFO;
// anything but a regular file is `NotRegular`. `status`, when given, receives the opened file's status.
Result<FileDescriptor, FileReadError> open_regular_file(const char *path, struct stat *status = nullptr);
inline Result<FileDescriptor, FileReadError> open_regular_file(const std::filesystem::path &path) {
    return open_regular_file(path.c_str());
}

// The whole content of the regular file `path`, at most `max_bytes` of it.
Result<Bytes, FileReadError> read_regular_file(const std::filesystem::path &path, std::uint64_t max_bytes);

} // namespace velk
