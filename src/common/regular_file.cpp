/*
 * Opens a path and hands out its descriptor only once that has proved to be a regular file.
 * Reading builds on this opening step, compares the reported size with the cap, and then counts
 * the bytes again as they arrive.
 */
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk {

Result<FileDescriptor, FileReadError> open_regular_file(const char *path, struct stat *status) {
    auto file = FileDescriptor::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT) return fail(FileReadError{FileReadFailure::Missing, error});
        // O_NOFOLLOW reports a symbolic link at the end of the path as ELOOP.
        if (error == ELOOP) return fail(FileReadError{FileReadFailure::NotRegular, error});
        return fail(FileReadError{FileReadFailure::Unreadable, error});
    }
    struct stat st {};
    // Asking the descriptor rather than the path judges the very file that will be read, even if
    // the path is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0) return fail(FileReadError{FileReadFailure::Unreadable, errno});
    if (!S_ISREG(st.st_mode)) return fail(FileReadError{FileReadFailure::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0});
    if (status) *status = st;
    return file;
}

Result<Bytes, FileReadError> read_regular_file(const std::filesystem::path &path, std::uint64_t max_bytes) {
    auto file = open_regular_file(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(FileReadError{FileReadFailure::Unreadable, errno});
    if (*size > max_bytes) return fail(FileReadError{FileReadFailure::TooLarge, 0});
    // The file may still grow while it is read: the loop reads to its end, never past the cap.
    Bytes content;
    // The check above keeps this reservation within the cap.
    content.reserve(static_cast<std::size_t>(*size));
    std::uint8_t block[65536];
    for (;;) {
        ssize_t got = ::read(file->get(), block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(FileReadError{FileReadFailure::Unreadable, errno});
        }
        if (got == 0) return content;
        // With a cap of 100, a file that measured 90 bytes and grew to 120 fails here rather than
        // coming back cut short.
        if (content.size() + static_cast<std::uint64_t>(got) > max_bytes) {
            return fail(FileReadError{FileReadFailure::TooLarge, 0});
        }
        content.insert(content.end(), block, block + got);
    }
}

} // namespace velk
