#pragma once
// A CSV file written through a 5000-byte output buffer: comma-separated fields, records ending in a
// single line feed, no quoting (no field ever holds a comma, quote or line break).
#include "common/file_descriptor.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

class CsvFile {
  public:
    static constexpr std::size_t buffer_size = 5000;

    // Creates the file or cuts an existing one to length; nothing when it cannot be opened.
    static std::optional<CsvFile> create(const std::filesystem::path &path);

    void field(std::string_view text);
    // A 32-bit float as the shortest decimal that reads back as the same float, never with an exponent.
    void field(float value);
    void empty_field();
    Result<void, std::string> end_record();
    // Hands the last buffered bytes to the file; a failure here is reported, not swallowed.
    Result<void, std::string> finish();

  private:
    explicit CsvFile(FileDescriptor file) : file_(std::move(file)) { buffer_.reserve(buffer_size + 64); }
    void separate();
    Result<void, std::string> flush();

    FileDescriptor file_;
    std::string buffer_;
    bool record_started_ = false;
    std::string error_;
};

} // namespace velk
