/*
 * Builds records in memory and hands them to the file descriptor in large writes. CsvFile declares
 * no destructor that writes, so finish() has to be the last call or the buffered tail is lost.
 */
#include "export/csv_file.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace velk {

std::optional<CsvFile> CsvFile::create(const std::filesystem::path &path) {
    auto file = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file.valid()) return std::nullopt;
    return CsvFile(std::move(file));
}

void CsvFile::field(std::string_view text) {
    // The extra 1 is room for the comma.
    if (used_ + text.size() + 1 > capacity) spill();
    separate();
    while (!text.empty()) {
        // Text beyond the free room goes in pieces: 10000 bytes opening a record copy as 9096, a
        // spill, then 904.
        const std::size_t part = std::min(text.size(), capacity - used_);
        std::memcpy(buffer_.get() + used_, text.data(), part);
        used_ += part;
        text.remove_prefix(part);
        if (!text.empty()) spill();
    }
}

void CsvFile::spill() {
    // field() returns nothing, so the first failure is kept for flush() to return.
    if (auto flushed = flush(); !flushed && !spill_error_) spill_error_ = flushed.error();
}

Result<void, std::string> CsvFile::flush() {
    if (spill_error_) return fail(*spill_error_);
    if (used_ == 0) return {};
    const bool written = file_.write_all(std::as_bytes(std::span(buffer_.get(), used_)));
    used_ = 0;
    if (!written) return fail(os_error_text(errno));
    return {};
}

Result<void, std::string> CsvFile::finish() { return flush(); }

} // namespace velk
