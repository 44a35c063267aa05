/*
 * Both functions build a new string in one pass from left to right, so a `${` inside an inserted
 * value is not expanded again.
 */
#include "common/placeholders.hpp"

#include <algorithm>

namespace velk {

std::string fill_placeholders(std::string_view text, Placeholders values) {
    std::string filled;
    filled.reserve(text.size());
    for (std::size_t at = 0;;) {
        const std::size_t open = text.find("${", at);
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        // Without a `${` or its closing brace, nothing further can match: the rest is copied as it
        // stands.
        if (close == std::string_view::npos) {
            filled.append(text.substr(at));
            return filled;
        }
        const auto name = text.substr(open + 2, close - open - 2);
        const auto value = std::find_if(values.begin(), values.end(), [&](const auto &entry) { return entry.first == name; });
        filled.append(text.substr(at, open - at));
        if (value != values.end()) {
            filled.append(value->second);
        } else {
            filled.append(text.substr(open, close + 1 - open));
        }
        at = close + 1;
    }
}

std::string grouped(std::uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string text;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        // A comma goes before a digit when the digits left are a multiple of three: 86400 gets it
        // at 2, with 3 left.
        if (at > 0 && (digits.size() - at) % 3 == 0) text += ',';
        text += digits[at];
    }
    return text;
}

} // namespace velk
