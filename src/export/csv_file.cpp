#include "export/csv_file.hpp"

#include "common/os_error.hpp"
#include "export/float_text.hpp"

#include <fcntl.h>

#include <cerrno>

namespace velk {

std::optional<CsvFile> CsvFile::create(const std::filesystem::path &path) {
    auto file = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file.valid()) return std::nullopt;
    return CsvFile(std::move(file));
}

void CsvFile::separate() {
    if (record_started_) buffer_ += ',';
    record_started_ = true;
}

void CsvFile::field(std::string_view text) {
    separate();
    buffer_ += text;
}

void CsvFile::field(float value) {
    separate();
    char text[max_float_text];
    buffer_.append(text, write_float(text, value));
}

void CsvFile::empty_field() { separate(); }

Result<void, std::string> CsvFile::end_record() {
    buffer_ += '\n';
    record_started_ = false;
    if (buffer_.size() >= buffer_size) return flush();
    return {};
}

Result<void, std::string> CsvFile::flush() {
    if (buffer_.empty()) return {};
    if (!file_.write_all(std::as_bytes(std::span(buffer_.data(), buffer_.size())))) {
        buffer_.clear();
        return fail(os_error_text(errno));
    }
    buffer_.clear();
    return {};
}

Result<void, std::string> CsvFile::finish() { return flush(); }

} // namespace velk
