/*
 * Looks up a model's further parameters in a plain list by linear search, returning the caller's
 * default when an entry is absent or has the wrong form.
 */
#include "parsing/extra_values.hpp"

#include <charconv>

namespace velk {
namespace {

// The first value stored under `key`.
const ExtraValue *find(ExtraValues extra, std::string_view key) {
    for (const auto &value : extra) {
        // The pointer refers into the caller's list and is valid only as long as that list.
        if (value.key == key) return &value;
    }
    return nullptr;
}

} // namespace

std::uint64_t extra_unsigned(ExtraValues extra, std::string_view key, std::uint64_t fallback) {
    const ExtraValue *value = find(extra, key);
    // A number of 0 counts as present and overrides the fallback.
    return value && value->number ? *value->number : fallback;
}

std::uint16_t extra_u16(ExtraValues extra, std::string_view key, std::uint16_t fallback) {
    return static_cast<std::uint16_t>(extra_unsigned(extra, key, fallback));
}

std::uint16_t extra_hex_u16(ExtraValues extra, std::string_view key, std::uint16_t fallback) {
    const ExtraValue *found = find(extra, key);
    if (!found || !found->text) return fallback;
    std::string_view text = *found->text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Trailing characters or a value above 0xFFFF reject the whole text; nothing is truncated,
    // unlike in extra_u16.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

} // namespace velk
