/*
 * Cuts the text into lines, picks two keys and copies their values out without quotes. All the
 * walking is done on views into the caller's text; only unquote makes strings.
 */
#include "system/os_release.hpp"

namespace velk {
namespace {

std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string text;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The backslash is dropped and the next character kept as it is, so a\"b gives a"b. A lone
        // backslash at the end stays.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
    }
    return text;
}

} // namespace

OsRelease parse_os_release(std::string_view text) {
    OsRelease release;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a newline; npos + 1 would wrap to 0 and parse the same text for
        // ever.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        const auto equals = line.find('=');
        if (line.starts_with('#') || equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        // A key that occurs twice keeps its last value.
        if (key == "NAME") release.name = unquote(line.substr(equals + 1));
        if (key == "VERSION_ID") release.version_id = unquote(line.substr(equals + 1));
    }
    return release;
}

} // namespace velk
