/*
 * Decides by text alone whether a name may be used, then opens it below the root. The name checks
 * come before any path is built, and the entry's type is checked before the acquisition is opened.
 */
#include "acquisition/acquisition_names.hpp"

#include "common/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace velk {

bool is_single_path_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_staging_entry(std::string_view name) { return name.starts_with(staging_prefix); }

bool is_acceptable_new_name(std::string_view name) {
    const bool has_control = std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below
        // 0x20; 0xC3 must compare as 195.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    return is_single_path_component(name) && is_valid_utf8(name) && !has_control && !is_staging_entry(name);
}

Result<Acquisition, AcquisitionError> open_in_root(const std::filesystem::path &root, std::string_view name) {
    // Must precede the join: an absolute right-hand operand such as "/etc" would replace the root
    // altogether.
    if (!is_single_path_component(name) || is_staging_entry(name)) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    const auto path = root / std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(acq_error(AcquisitionError::Kind::InvalidPath));
    return Acquisition::open(path);
}

} // namespace velk
