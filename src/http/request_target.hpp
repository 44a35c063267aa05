#pragma once
// The two parts of a request target: the path the router matches, and the query after '?'.
#include <string_view>

namespace velk {

constexpr std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

constexpr std::string_view target_query(std::string_view target) {
    const auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

} // namespace velk
