#pragma once
// Text that a client chose (names, paths, targets) as it goes into a log record: control characters are
// shown as escapes, so a name cannot forge a line, and the text is cut, so a long name cannot flood the
// log files.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

constexpr std::size_t max_logged_text = 256;

// `text` with control characters, backslashes, quotes and bytes that are not UTF-8 escaped, cut after
// `max_logged_text` bytes with a marker that tells how much was left out.
std::string loggable(std::string_view text);

// The same, in double quotes.
std::string quoted_loggable(std::string_view text);

} // namespace velk
