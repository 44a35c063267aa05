#pragma once
// The one shape of a failure: a member of a small closed enumeration, and an optional detail (an
// operating-system message, a reader's complaint, an inner failure) for logs and debug forms only. The
// member's fixed text comes from the enumeration's own free `display`; `debug` gives "Member" or
// "Member("detail")" from its `debug_name`.
#include <string>
#include <string_view>
#include <utility>

namespace velk {

template <class K> struct Error {
    using Kind = K;
    Kind kind{};
    std::string detail;

    Error() = default;
    Error(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}
    friend bool operator==(const Error &, const Error &) = default;
};

template <class K> std::string_view display(const Error<K> &error) { return display(error.kind); }

template <class K> std::string debug(const Error<K> &error) {
    std::string text(debug_name(error.kind));
    if (!error.detail.empty()) text.append("(\"").append(error.detail).append("\")");
    return text;
}

} // namespace velk
