/*
 * Decodes the one UTF-8 sequence at the start of a text, and builds the checking, repairing and
 * quoting of whole texts on that step. Malformed input gives no value, which the length function
 * turns into 0; the loops advance by that length, so each handles 0 apart or it would never move
 * on.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace velk {

std::optional<Utf8Character> first_utf8_character(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto *s = reinterpret_cast<const std::uint8_t *>(text.data());
    const std::uint8_t c = s[0];
    if (c < 0x80) return Utf8Character{c, 1};
    std::size_t length;
    std::uint32_t code;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        code = c & 0x07;
    } else {
        return std::nullopt;
    }
    // Must come before the loop below, which would otherwise read past the end of a text cut off
    // inside a sequence.
    if (length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((s[k] & 0xC0) != 0x80) return std::nullopt;
        code = code << 6 | (s[k] & 0x3F);
    }
    // Indexed by length: the smallest code that needs that many bytes. C0 80 decodes to 0, under
    // 0x80, and is refused as overlong; C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes.
    static constexpr std::uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Utf8Character{code, length};
}

std::size_t utf8_sequence_length(std::string_view text) {
    const auto character = first_utf8_character(text);
    return character ? character->length : 0;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // One byte only, so that a valid character after a broken lead byte survives: E2 41
            // becomes U+FFFD and then A.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string quoted_excerpt(std::string_view text, std::size_t max_characters) {
    std::string out = "\"";
    std::size_t i = 0;
    for (std::size_t shown = 0; i < text.size() && shown < max_characters; ++shown) {
        const std::size_t length = utf8_sequence_length(text.substr(i));
        out += length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, length);
        i += length == 0 ? 1 : length;
    }
    return out + (i < text.size() ? "...\"" : "\"");
}

} // namespace velk
