/*
 * Makes text fit for one log line in a single pass over at most the first 256 bytes: valid UTF-8
 * sequences are copied whole, other bytes are copied or escaped one at a time.
 */
#include "common/log_text.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace velk {

std::string loggable(std::string_view text) {
    const std::string_view shown = text.substr(0, max_logged_text);
    std::string out;
    out.reserve(shown.size() + 16);
    for (std::size_t i = 0; i < shown.size();) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(shown.substr(i));
            // A length of 0 falls through to the escapes, so a stray 0xff becomes "\xff" and the
            // loop still moves on by one byte.
            if (length > 0) {
                out.append(shown.substr(i, length));
                i += length;
                continue;
            }
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    // Counts input bytes, not escaped ones: 300 bytes of text end in "…(+44 bytes)".
    if (text.size() > shown.size()) out += fmt::format("…(+{} bytes)", text.size() - shown.size());
    return out;
}

std::string quoted_loggable(std::string_view text) { return "\"" + loggable(text) + "\""; }

} // namespace velk
