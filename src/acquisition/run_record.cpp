/*
 * Keeps one JSON object per acquisition directory and derives run numbers from those objects.
 * Writing goes through a staging file and a rename, while reading turns whatever is not a JSON
 * object of acceptable size into no record. No counter is stored: the next number comes from
 * listing the records under the root, so it advances only once a record with the higher number has
 * been written.
 */
#include "acquisition/run_record.hpp"

#include "acquisition/staging.hpp"
#include "common/file_descriptor.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velk {
namespace json = boost::json;

namespace {
// A record is a few hundred bytes; anything far larger under the name is not one.
constexpr std::uintmax_t max_record_bytes = 1 << 20;

// Boost.JSON parses an integer as signed when it fits and as unsigned only beyond that, so both
// forms are looked at. A missing, negative or non-integer number counts as 0: such a record sorts
// first and never raises the next number.
std::uint64_t run_number_of(const json::object &record) {
    const auto *number = record.if_contains("run_number");
    if (!number) return 0;
    if (const auto *value = number->if_uint64()) return *value;
    if (const auto *value = number->if_int64()) return *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
    return 0;
}
} // namespace

std::string_view run_end_name(RunEnd end) {
    switch (end) {
    case RunEnd::Stopped: return "stopped";
    case RunEnd::Limit: return "limit";
    case RunEnd::Shutdown: return "shutdown";
    case RunEnd::Unknown: break;
    }
    return "unknown";
}

Result<void, AcquisitionError> write_run_record(const std::filesystem::path &directory, const json::object &record) {
    const auto staging = directory / new_staging_name("run");
    const auto text = json::serialize(record) + "\n";
    auto file = FileDescriptor::open(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!file.valid()) return fail(acq_error(AcquisitionErrorKind::WriteError));
    // The contents are forced to disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    const bool written = file.write_all(std::as_bytes(std::span(text))) && ::fsync(file.get()) == 0;
    file = FileDescriptor();
    // Both names lie in the same directory, so the rename replaces the old record in one step; on
    // failure the old record stays.
    if (!written || ::rename(staging.c_str(), (directory / run_record_file_name).c_str()) != 0) {
        ::unlink(staging.c_str());
        return fail(acq_error(AcquisitionErrorKind::WriteError));
    }
    return {};
}

std::optional<json::object> read_run_record(const std::filesystem::path &directory) {
    const auto path = directory / run_record_file_name;
    std::error_code error;
    // A failed size query yields the largest possible value, so it is refused here too.
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) > max_record_bytes) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json::error_code parse_error;
    auto value = json::parse(text.str(), parse_error);
    // A file that could not be opened leaves the text empty, which is a parse error and so also
    // ends here.
    if (parse_error || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

std::vector<json::object> list_run_records(const std::filesystem::path &root) {
    std::vector<json::object> records;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
        // `is_directory` follows links, hence the separate test that skips linked directories.
        if (!entry->is_directory(error) || entry->is_symlink(error)) continue;
        if (auto record = read_run_record(entry->path())) records.push_back(std::move(*record));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const json::object &a, const json::object &b) { return run_number_of(a) < run_number_of(b); });
    return records;
}

std::uint64_t next_run_number(const std::filesystem::path &root) {
    std::uint64_t highest = 0;
    for (const auto &record : list_run_records(root)) highest = std::max(highest, run_number_of(record));
    // Records numbered 3 and 7 and one without a number give 8; a missing or empty root gives 1.
    return highest + 1;
}

} // namespace velk
