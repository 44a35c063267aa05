#pragma once
// Keeping secrets out of the log: the value of any `token` parameter of a query or form body, of a
// `"token"` member of a JSON text, and every secret the server was started with are replaced by a mark
// before a record is written. Call sites that log client text pass it through `without_secrets`; the
// log's sinks replace the registered secrets once more, wherever else they appear.
#include <string>
#include <string_view>

namespace velk {

inline constexpr std::string_view secret_mark = "<hidden>";

// From now on, `secret` never reaches a log file or the console (at least 8 bytes: shorter texts would
// mark ordinary words).
void keep_out_of_logs(std::string secret);

// `text` with token parameters, token members and registered secrets replaced by the mark.
std::string without_secrets(std::string_view text);
// `text` with the registered secrets alone replaced; returns false when none occurs (then `out` is
// untouched), so the common case costs a search and no copy.
bool mark_registered_secrets(std::string_view text, std::string &out);

} // namespace velk
