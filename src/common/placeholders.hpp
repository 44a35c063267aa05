#pragma once
// Text with `${name}` placeholders filled in from a table: a document kept as text names the limits it
// states, and each number comes from the limit's one home in the code.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velk {

using Placeholders = std::initializer_list<std::pair<std::string_view, std::string>>;

// `text` with every `${name}` of `values` replaced by its value; any other `${...}` stays as it is.
std::string fill_placeholders(std::string_view text, Placeholders values);

// `number` as prose writes it, its digits in groups of three: "5,000", "86,400".
std::string grouped(std::uint64_t number);

} // namespace velk
