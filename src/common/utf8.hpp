#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The character that `text` begins with and the length of its sequence, when that is well-formed UTF-8.
struct Utf8Character {
    std::uint32_t code;
    std::size_t length;
};
std::optional<Utf8Character> first_utf8_character(std::string_view text);

// Length of the well-formed UTF-8 sequence that `text` begins with, or 0 when it begins with none.
std::size_t utf8_sequence_length(std::string_view text);

// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD, so that names
// read from the file system can always be written as JSON text.
std::string to_valid_utf8(std::string_view text);

// A client's text as a message quotes it: in double quotes, well-formed (as `to_valid_utf8`), and cut
// after `max_characters` characters with "..." so that a long text cannot fill the message.
std::string quoted_excerpt(std::string_view text, std::size_t max_characters = 64);

} // namespace velk
