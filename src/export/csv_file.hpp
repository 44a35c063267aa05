#pragma once
// A CSV file written through a 5000-byte output buffer: comma-separated fields, records ending in a
// single line feed, no quoting (no field ever holds a comma, quote or line break). Numbers are written
// straight into the buffer, without an allocation or a copy per cell.
#include "common/file_descriptor.hpp"
#include "common/result.hpp"
#include "export/float_text.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

class CsvFile {
  public:
    // The buffer goes to the file once a record ends past this many bytes.
    static constexpr std::size_t buffer_size = 5000;

    // Creates the file or cuts an existing one to length; nothing when it cannot be opened.
    static std::optional<CsvFile> create(const std::filesystem::path &path);

    void field(std::string_view text);
    // A 32-bit float as the shortest decimal that reads back as the same float, never with an exponent.
    void field(float value) {
        if (used_ + max_float_text + 1 > capacity) spill();
        separate();
        used_ = static_cast<std::size_t>(write_float(buffer_.get() + used_, value) - buffer_.get());
    }
    void empty_field() {
        if (used_ + 1 > capacity) spill();
        separate();
    }
    Result<void, std::string> end_record() {
        if (used_ + 1 > capacity) spill();
        buffer_[used_++] = '\n';
        record_started_ = false;
        if (used_ >= buffer_size) return flush();
        return {};
    }
    // Hands the last buffered bytes to the file; a failure here, or of an earlier write, is reported.
    Result<void, std::string> finish();

  private:
    // Room for a whole buffer and the longest field after it.
    static constexpr std::size_t capacity = buffer_size + 4096;

    explicit CsvFile(FileDescriptor file) : file_(std::move(file)), buffer_(new char[capacity]) {}
    void separate() {
        if (record_started_) buffer_[used_++] = ',';
        record_started_ = true;
    }
    // Empties the buffer within a record; a failure is kept for the record's end.
    void spill();
    Result<void, std::string> flush();

    FileDescriptor file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    bool record_started_ = false;
    std::optional<std::string> spill_error_;
};

} // namespace velk
