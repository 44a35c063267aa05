#pragma once
// The operating system's name and version from the text of /etc/os-release: lines of KEY=value, the
// value bare or in single or double quotes, with backslash escapes inside double quotes.
#include <optional>
#include <string>
#include <string_view>

namespace velk {

struct OsRelease {
    std::optional<std::string> name;       // NAME, e.g. "Debian GNU/Linux"
    std::optional<std::string> version_id; // VERSION_ID, e.g. "12"
};

OsRelease parse_os_release(std::string_view text);

} // namespace velk
