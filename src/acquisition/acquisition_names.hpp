#pragma once
// Which names designate an acquisition directly inside the acquisition root, and opening one by name
// without ever leaving the root.
#include "acquisition/acquisition.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

// One path component: not empty, no separator or NUL byte, not "." or "..".
bool is_single_path_component(std::string_view name);

// What a new acquisition may be called: a single path component that is valid UTF-8 (so that every
// listing stays valid JSON text), holds no control character (so that it cannot forge log lines) and
// does not take the prefix of the server's own staging entries.
bool is_acceptable_new_name(std::string_view name);

// Entries the server makes while it creates or deletes an acquisition; never listed, swept at start.
constexpr std::string_view staging_prefix = ".velkdaq-";
bool is_staging_entry(std::string_view name);

// The acquisition `name` directly inside `root`. A name that breaks the path rule, a staging entry, or
// an entry that is a symbolic link (it could lead out of the root) is `InvalidPath`, like a directory
// that is not an acquisition.
Result<Acquisition, AcquisitionError> open_in_root(const std::filesystem::path &root, std::string_view name);

} // namespace velk
